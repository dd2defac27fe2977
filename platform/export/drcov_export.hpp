// A run as a drcov (version 2) coverage file: the module table and the
// blocks hit.
#pragma once

#include <ostream>

#include "export/run_profile.hpp"

namespace brenk {

void write_drcov(const RunProfile& profile, std::ostream& out);

}  // namespace brenk
