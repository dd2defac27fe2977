// One session of brenk-host, from the command line to the exit status.
#pragma once

#include <string>
#include <vector>

namespace brenk {

// Runs the host with argv[1..] and answers the exit status: 0 when the session
// ran to its end, 2 for a bad command line, scenario, program or plug-in file,
// 1 for other failures. Diagnostics go to standard error.
int run_host(const std::vector<std::string>& args);

}  // namespace brenk
