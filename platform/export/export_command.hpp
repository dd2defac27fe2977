// The command line of brenk-export.
#pragma once

#include <string>
#include <vector>

namespace brenk {

// Runs brenk-export with argv[1..]; answers the exit status: 0, 1 when
// --fail-under is not met or the output cannot be written, 2 for a bad
// command line or a damaged run file.
int run_export(const std::vector<std::string>& args);

}  // namespace brenk
