/*
 * Replays a recorded run: the reader supplies the kernel's database and backs the debugger, the
 * plug-in is run as its hotkey would run it, and events are served until the process is gone. The
 * exit event kept by the listener then decides the closing message and the exit status. The kernel
 * is fully set up and made current before any plug-in loads, and stays current until they are
 * unloaded.
 */
#include "cli/replay_session.hpp"

#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/program_end.hpp"
#include "cli/progress_line.hpp"
#include "cli/report_destination.hpp"
#include "cli/serve_until_exit.hpp"
#include "cli/session_end.hpp"
#include "kernel/kernel.hpp"
#include "kernel/kernel_exports.hpp"
#include "kernel/plugin_loader.hpp"
#include "run/replay_debugger.hpp"
#include "run/run_file_reader.hpp"

namespace brenk {

int run_replay_session(const Options& o, const std::string& home, std::ostream* trace,
                       const PluginLoader& load_plugins) {
  // Checked whole before anything runs.
  RunFileReader(*o.replay).read_to_end();
  // A fresh reader, since the one used for the check has been read to its end.
  RunFileReader reader(*o.replay);
  const std::string name = std::filesystem::path(reader.program().path).filename().string();
  ReportDestination report(o.report_template.value_or(home + "/plugins/brenk/template.htm"),
                           o.output.value_or(kDefaultReport));
  ProgressLine progress(ProgressLine::should_show(o.quiet));

  Kernel kernel(reader.take_database());
  ReplayDebugger* debugger = nullptr;
  {
    auto replay = std::make_unique<ReplayDebugger>(reader);
    // The kernel takes ownership below; this plain pointer remains for the clock callback, which
    // needs the debugger to live on in the kernel.
    debugger = replay.get();
    kernel.select_debugger(std::move(replay));
  }
  kernel.set_clock([debugger] { return debugger->clock(); });
  kernel.set_idadir(report.host_directory());
  kernel.set_trace(trace);
  kernel.set_message_sink([&progress](std::string_view text) { progress.write_message(text); });
  std::optional<DebugEvent> end_event;
  kernel.set_event_listener([&](const DebugEvent& event) {
    if (event.kind == DebugEvent::Kind::exited) end_event = event;
  });
  set_current_kernel(&kernel);

  // 0 when the recorded program was not attached to; only an attached one has its process begun
  // here, before the plug-in runs.
  const int attached = reader.program().attached_pid;
  {
    auto plugins = load_plugins(o);
    LoadedPlugin* plugin = plugin_for_hotkey(plugins, "CTRL-ALT-H");
    if (!plugin) {
      std::cerr << "brenk-host: no loaded plug-in has the hotkey CTRL-ALT-H\n";
    } else if (attached && !kernel.begin_process(ProcessTarget{{}, {}, {}, attached})) {
      std::cerr << "brenk-host: " << kernel.start_error() << '\n';
    } else {
      kernel.plugin_call([plugin] { plugin->descriptor().run(0); });
      serve_until_exit(kernel);
    }
  }  // term and unload every plug-in while the kernel still answers
  progress.end();
  set_current_kernel(nullptr);
  // Without an exit event there is no status to answer, so nothing is published.
  if (!end_event) {
    std::cerr << "brenk-host: " << *o.replay << ": the recorded run has no end of its program\n";
    return 1;
  }
  return end_session(report, ProgramEnd::from_event(*end_event, std::nullopt, attached != 0),
                     name, attached);
}

}  // namespace brenk
