// The plug-in's entries and the profiling command.
#pragma once

#include "host_abi.hpp"

namespace brenk {

// Asks the host to keep the plug-in loaded.
int plugin_init();
// Unhooks and frees the hit log of every run whose process has not exited.
void plugin_term();
// The profiling command: announces the run, hooks a new hit log and starts,
// arms or suspends the debugged process. Returns at once.
void plugin_run(int arg);

// Prints the progress message and places a software breakpoint at every block start.
void set_block_breakpoints();
void add_block_breakpoint(const ea_t& address);

}  // namespace brenk
