// Two runs of the same program compared, function by function and block by
// block.
#pragma once

#include <ostream>

#include "export/run_profile.hpp"

namespace brenk {

// Writes the comparison of `before` and `after` as text.
void write_run_diff(const RunProfile& before, const RunProfile& after, std::ostream& out);

}  // namespace brenk
