// An address in the debugged process (the runtime address, load bias included),
// kept apart from database addresses by its type.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace brenk {

struct RemoteAddress {
  std::uint64_t value = 0;

  friend auto operator<=>(RemoteAddress, RemoteAddress) = default;
  friend RemoteAddress operator+(RemoteAddress a, std::uint64_t n) { return {a.value + n}; }
  friend RemoteAddress operator-(RemoteAddress a, std::uint64_t n) { return {a.value - n}; }
};

}  // namespace brenk

template <>
struct std::hash<brenk::RemoteAddress> {
  std::size_t operator()(brenk::RemoteAddress a) const noexcept {
    return std::hash<std::uint64_t>{}(a.value);
  }
};
