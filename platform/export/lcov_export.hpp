// A run as an lcov tracefile (genhtml, Codecov): the lines of each block
// with its hits.
#pragma once

#include <ostream>

#include "dwarf/source_lines.hpp"
#include "export/run_profile.hpp"

namespace brenk {

void write_lcov(const RunProfile& profile, const SourceLines& lines, std::ostream& out);

}  // namespace brenk
