// The command line of brenk-host.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brenk {

struct Options {
  std::optional<std::string> idadir;           // --idadir DIR
  std::optional<std::string> plugin;           // --plugin PATH
  std::optional<std::string> trace;            // --trace FILE
  std::optional<std::string> scenario;         // --scenario FILE
  std::optional<int> attach_pid;               // --attach PID
  std::optional<double> hotkey_after;          // --hotkey-after SECONDS
  std::optional<std::string> output;           // -o / --output FILE: where the report goes
  std::optional<std::string> report_template;  // --template FILE
  std::optional<std::string> record;           // --record FILE: the run file written
  std::optional<std::string> replay;           // --replay FILE: a run file played again
  std::vector<std::string> modules;            // --module NAME, repeatable: what is profiled
  std::vector<std::string> program;            // PROGRAM [ARG...]
  bool quiet = false;                          // --quiet: no progress line
  bool traps = false;                          // --traps: no hits recorded inside the program
  bool help = false;                           // -h / --help
  bool version = false;                        // --version
};

// Parses argv[1..]. Throws InputError with one line naming the problem.
Options parse_options(const std::vector<std::string>& args);

// The text of --help.
extern const char* const kUsage;

// Where the report goes when no -o is given.
inline constexpr const char* kDefaultReport = "brenk-report.html";

}  // namespace brenk
