// The counters of a statistics record as a value, for comparing tables in tests.
#pragma once

#include <cstdint>
#include <ostream>

#include "host_abi.hpp"

namespace brenk::testing {

struct Stat {
  ea_t address;
  std::uint32_t total_time;
  std::uint32_t hits;
  bool operator==(const Stat&) const = default;
};

inline void PrintTo(const Stat& s, std::ostream* os) {
  *os << std::hex << "{0x" << s.address << std::dec << ", " << s.total_time << " ms, " << s.hits
      << " hits}";
}

}  // namespace brenk::testing
