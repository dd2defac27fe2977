// A run in callgrind's profile format, for callgrind_annotate and KCachegrind.
#pragma once

#include <ostream>

#include "dwarf/source_lines.hpp"
#include "export/run_profile.hpp"

namespace brenk {

void write_callgrind(const RunProfile& profile, const SourceLines& lines, std::ostream& out);

}  // namespace brenk
