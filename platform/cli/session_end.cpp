/*
 * Moves the report into place before printing anything, so the messages tell what really happened.
 * A failed move makes the status 1, whatever the program's own was.
 */
#include "cli/session_end.hpp"

#include <iostream>

namespace brenk {

int end_session(ReportDestination& report, const ProgramEnd& end, const std::string& name,
                int pid) {
  std::string error;
  const bool published = report.publish(error);
  if (std::string line = end.describe(name, pid); !line.empty())
    std::cerr << "brenk-host: " << line << '\n';
  if (!published) {
    std::cerr << "brenk-host: no report: " << error << '\n';
    return 1;
  }
  std::cerr << "brenk-host: report written to " << report.output().string() << '\n';
  return end.exit_status();
}

}  // namespace brenk
