// Each address's hits and following time, summed over a whole log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/hit_log.hpp"

namespace brenk {

struct AddressSum {
  ea_t address;
  std::uint32_t hits;        // the hits at the address
  std::uint32_t time_after;  // the intervals from each of them to the next hit
};

// The sums of every address the log holds, in ascending address order. The
// sums wrap modulo 2^32, as the records they go to do. The log is read in
// `pieces` pieces (at most) on threads of their own, each summed apart, and
// the pieces' sums joined: the same sums as one pass would give.
std::vector<AddressSum> sum_by_address(const HitLog& log, std::size_t pieces);

}  // namespace brenk
