// The command line of brenk-host.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brenk {

struct Options {
  std::optional<std::string> idadir;    // --idadir DIR
  std::optional<std::string> plugin;    // --plugin PATH
  std::optional<std::string> trace;     // --trace FILE
  std::optional<std::string> scenario;  // --scenario FILE
  std::optional<int> attach_pid;        // --attach PID
  std::optional<double> hotkey_after;   // --hotkey-after SECONDS
  std::vector<std::string> program;     // PROGRAM [ARG...]
  bool help = false;
};

// Parses argv[1..]. Throws InputError with one line naming the problem.
Options parse_options(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace brenk
