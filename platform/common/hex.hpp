// Address texts for the platform's traces and diagnostics.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace brenk {

// "0x" and the value in upper-case hexadecimal, no leading zeros.
inline std::string hex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace brenk
