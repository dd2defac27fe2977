// A run as Chrome trace event JSON, for Perfetto and chrome://tracing.
#pragma once

#include <ostream>

#include "export/run_profile.hpp"

namespace brenk {

void write_chrome_trace(const RunProfile& profile, std::ostream& out);

}  // namespace brenk
