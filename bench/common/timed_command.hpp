// Timing a command of the machine (for example `objdump -d`) next to what a
// benchmark measures of ours.
#pragma once

#include <string>
#include <vector>

namespace brenk::bench {

// Runs `args` (looked up in PATH) with its standard output thrown away and
// waits for it: its wall seconds, or a negative number when it could not be
// started or did not exit with status 0.
double timed_command(std::vector<std::string> args);

}  // namespace brenk::bench
