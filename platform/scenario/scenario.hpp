// Scenario files: a database, the debugger's state and a script of what the
// user and the debugged program do, in JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_abi.hpp"
#include "kernel/database.hpp"
#include "kernel/debugger.hpp"

namespace brenk {

struct ScriptStep {
  enum class Kind {
    hotkey,
    start,
    exec,
    pause,
    resume,
    add_bpt,
    del_bpt,
    add_function,
    del_function,
    detach,
    exit
  };
  Kind kind;
  std::string where;                // the step's position in the file, as a JSON pointer
  std::string label;                // the step as the user wrote it, e.g. "exec 0x1000"
  ea_t ea = 0;                      // exec, add_bpt, del_bpt; add_function / del_function: start
  ea_t end = 0;                     // add_function
  std::optional<std::string> name;  // add_function
  std::optional<host_timeb> clock;  // exec
  int code = 0;                     // exit
};

struct Scenario {
  std::string path;
  Database db;
  bool debugger = true;
  ProcessState process = ProcessState::none;
  std::vector<ea_t> breakpoints;
  std::vector<ea_t> refuse_breakpoints;
  std::vector<ScriptStep> script;
};

// Reads a scenario file. Throws InputError with one line naming the file, the
// position and the problem; the line quotes at most a short excerpt of a bad
// value, and nesting deeper than 64 levels is refused.
Scenario load_scenario(const std::string& path);

// Reads the scenario text `text` as load_scenario does; `path` names it in
// errors and in Scenario::path.
Scenario parse_scenario(std::string_view text, const std::string& path);

// Parses "2026-12-15T10:15:02.005Z" (UTC; the fraction has 1 to 3 digits and
// may be left out). nullopt when the text is not such a time.
std::optional<host_timeb> parse_utc_clock(const std::string& text);

}  // namespace brenk
