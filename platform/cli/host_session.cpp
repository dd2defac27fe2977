/*
 * Turns the command line into one host run and its exit status. run_host answers help and version
 * requests at once; otherwise it settles the home folder, opens the trace file if one is asked
 * for, and hands over to a scenario, replay or program session. The latter two receive a callback
 * for loading plug-ins, so they decide when that happens, while the scenario session here loads
 * them itself. Failures travel as exceptions up to run_host, which turns them into a message on
 * standard error.
 */
#include "cli/host_session.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "cli/options.hpp"
#include "cli/program_session.hpp"
#include "cli/replay_session.hpp"
#include "cli/version.hpp"
#include "common/input_error.hpp"
#include "kernel/kernel.hpp"
#include "kernel/kernel_exports.hpp"
#include "kernel/plugin_loader.hpp"
#include "scenario/scenario_runner.hpp"

namespace brenk {

namespace {

// The host home: the parent of the folder that holds brenk-host.
std::string default_home() {
  std::error_code ec;
  // The link gives the full path of the running binary, so /opt/host/bin/brenk-host yields
  // /opt/host. If it can't be read, the current directory serves as home.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().parent_path().string();
}

std::vector<std::unique_ptr<LoadedPlugin>> load_requested_plugins(const Options& o,
                                                                  const std::string& home) {
  // A plug-in named in the options replaces the folder scan. If it yields no object, the list is
  // empty and the session still goes on.
  if (o.plugin) {
    std::vector<std::unique_ptr<LoadedPlugin>> plugins;
    if (auto p = load_plugin(*o.plugin)) plugins.push_back(std::move(p));
    return plugins;
  }
  return load_plugins_in(home + "/plugins");
}

// A template that is a FIFO, a socket or a device would block the plug-in's
// read, or never end: refused. A missing one, or a folder, the plug-in reports
// itself.
void refuse_special_template(const std::string& home) {
  const std::string path = home + "/plugins/brenk/template.htm";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // status follows symbolic links, so a link to a FIFO is refused as well. A failed lookup passes.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status) ||
      std::filesystem::is_directory(status))
    return;
  throw InputError(path + ": not a regular file");
}

int run_scenario_session(const Options& o, const std::string& home, std::ostream* trace) {
  refuse_special_template(home);
  Scenario scenario = load_scenario(*o.scenario);
  std::unique_ptr<Kernel> kernel = make_scenario_kernel(scenario);
  kernel->set_idadir(home);
  kernel->set_trace(trace);
  // Must come before the plug-ins are loaded and be undone only after the inner block has
  // destroyed them.
  set_current_kernel(kernel.get());
  {
    auto plugins = load_requested_plugins(o, home);
    run_script(scenario, *kernel, plugins);
  }  // term and unload every plug-in while the kernel still answers
  set_current_kernel(nullptr);
  return 0;
}

}  // namespace

int run_host(const std::vector<std::string>& args) {
  try {
    Options o = parse_options(args);
    if (o.help) {
      std::cout << kUsage;
      return 0;
    }
    if (o.version) {
      std::cout << version_text();
      return 0;
    }
    const std::string home = o.idadir.value_or(default_home());
    // Declared out here so that the stream outlives the session, which holds only a pointer to it;
    // that pointer is null when no trace is wanted.
    std::ofstream trace_file;
    if (o.trace) {
      trace_file.open(*o.trace, std::ios::binary | std::ios::trunc);
      if (!trace_file) throw InputError(*o.trace + ": cannot write the trace file");
    }
    std::ostream* trace = o.trace ? &trace_file : nullptr;
    // The order sets the precedence: scenario, then replay, then a program session when neither is
    // set.
    if (o.scenario) return run_scenario_session(o, home, trace);
    if (o.replay) {
      return run_replay_session(
          o, home, trace, [&](const Options& opts) { return load_requested_plugins(opts, home); });
    }
    return run_program_session(
        o, home, trace, [&](const Options& opts) { return load_requested_plugins(opts, home); });
  } catch (const InputError& e) {
    // Bad input exits with 2, and other standard exceptions with 1, so callers can tell them
    // apart.
    std::cerr << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "brenk-host: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace brenk
