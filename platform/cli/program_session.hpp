// Real mode: profiling a program of this machine under the Linux debugger.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "kernel/plugin_loader.hpp"

namespace brenk {

using PluginLoader = std::function<std::vector<std::unique_ptr<LoadedPlugin>>(const Options&)>;

// Loads the program into the database, selects the Linux debugger, presses the
// hotkey once the database is ready and serves the debugger until the process
// has exited and the plug-in has finished. Answers the exit status.
int run_program_session(const Options& options, const std::string& home, std::ostream* trace,
                        const PluginLoader& load_plugins);

}  // namespace brenk
