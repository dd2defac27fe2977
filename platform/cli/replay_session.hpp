// Replay: a run file's session played again through the kernel and the
// plug-in, which write the report as they did in the live run.
#pragma once

#include <ostream>
#include <string>

#include "cli/options.hpp"
#include "cli/program_session.hpp"

namespace brenk {

// Reads options.replay whole first (a damaged file is refused before any
// plug-in runs), then plays it. Answers the exit status the live run had.
int run_replay_session(const Options& options, const std::string& home, std::ostream* trace,
                       const PluginLoader& load_plugins);

}  // namespace brenk
