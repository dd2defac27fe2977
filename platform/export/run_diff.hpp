// Two runs of the same program compared, function by function and block by
// block.
#pragma once

#include <ostream>

#include "export/run_profile.hpp"

namespace brenk {

// Writes the comparison of `before` and `after` as text: a line on each run,
// then the functions and the blocks hit in either, the largest change in hits
// first. Functions and blocks are matched by their start address.
void write_run_diff(const RunProfile& before, const RunProfile& after, std::ostream& out);

// The share of the blocks hit at least once, in percent; 100 when there are no
// blocks.
double hit_block_percent(const RunProfile& profile);

}  // namespace brenk
