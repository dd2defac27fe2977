// The plug-in's entries and the profiling command.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "host_abi.hpp"
#include "plugin/hit_log.hpp"

namespace brenk {

// Asks the host to keep the plug-in loaded.
int plugin_init();
void plugin_term();
// The profiling command: announces the run, hooks a new hit log and starts,
// arms or suspends the debugged process. Returns at once.
void plugin_run(int arg);

// The database's root file name and the input file's full path, read from the
// host through a 200-byte buffer; empty when the host leaves it unfilled.
std::string root_file_name();
std::string input_file_path();

// Prints the progress message and places a software breakpoint at every block start.
void set_block_breakpoints();
void add_block_breakpoint(const ea_t& address);
void delete_block_breakpoint(const ea_t& address);

// The debugger hook: `user_data` is the run's HitLog. Answers 0.
std::intptr_t on_debugger_notification(void* user_data, int code, va_list args);

// Ends a run at process exit: analysis, report, breakpoint removal, unhooking;
// frees `log`.
void finish_profiling(HitLog* log);

}  // namespace brenk
