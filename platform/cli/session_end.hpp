// The last words of a session: the report put in place, how the program
// ended, and the exit status.
#pragma once

#include <string>

#include "cli/program_end.hpp"
#include "cli/report_destination.hpp"

namespace brenk {

// Publishes the report, says on standard error how the program `name`
// (process `pid`, 0 when started) ended unless it exited with 0, and where
// the report went or why there is none. Answers the host's exit status.
int end_session(ReportDestination& report, const ProgramEnd& end, const std::string& name, int pid);

}  // namespace brenk
