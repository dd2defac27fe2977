// A run as JSON for scripts: functions and blocks, hit or not.
#pragma once

#include <ostream>

#include "dwarf/source_lines.hpp"
#include "export/run_profile.hpp"

namespace brenk {

void write_json(const RunProfile& profile, const SourceLines& lines, std::ostream& out);

}  // namespace brenk
