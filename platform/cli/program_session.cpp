#include "cli/program_session.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cli/interrupt_handler.hpp"
#include "cli/log_memory_watch.hpp"
#include "cli/program_end.hpp"
#include "cli/profiled_modules.hpp"
#include "cli/program_path.hpp"
#include "cli/progress_line.hpp"
#include "cli/report_destination.hpp"
#include "cli/serve_until_exit.hpp"
#include "cli/session_end.hpp"
#include "common/interrupt.hpp"
#include "elf/build_id.hpp"
#include "elf/elf_database.hpp"
#include "elf/stray_branch_targets.hpp"
#include "kernel/kernel.hpp"
#include "kernel/kernel_exports.hpp"
#include "modules/program_modules.hpp"
#include "ptrace/ptrace_debugger.hpp"
#include "run/run_file_writer.hpp"

namespace brenk {

namespace {

// Starts the program without the plug-in and serves it for `seconds`.
// Answers false when the program could not be started or ended meanwhile.
bool run_before_hotkey(Kernel& kernel, const std::string& path, double seconds) {
  if (!kernel.begin_process(ProcessTarget{path, "", "", {}})) {
    std::cerr << "brenk-host: " << kernel.start_error() << '\n';
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  while (kernel.process_state() != ProcessState::none &&
         std::chrono::steady_clock::now() < deadline) {
    // No plug-in is at work yet to answer a stop, so each suspension is resumed here; otherwise
    // the program would stay stopped until the deadline.
    if (!kernel.pump_one_event(deadline)) continue;
    if (kernel.process_state() == ProcessState::suspended) kernel.user_resume();
  }
  if (kernel.process_state() == ProcessState::none) {
    std::cerr << "brenk-host: " << path << " ended before the hotkey was pressed\n";
    return false;
  }
  return true;
}

std::string base_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

int run_program_session(const Options& o, const std::string& home, std::ostream* trace,
                        const PluginLoader& load_plugins) {
  // The counter's calibration measures from here: loading the program takes
  // most of the time it needs.
  const TscClock::Reading clock_begun = TscClock::read_now();
  // Attached to a process, the program is the one it runs unless named.
  const std::string path =
      o.program.empty() ? attach_target_program(*o.attach_pid) : resolve_program(o.program.front());
  const std::string name = base_name(path);
  ReportDestination report(o.report_template.value_or(home + "/plugins/brenk/template.htm"),
                           o.output.value_or(kDefaultReport));
  remove_on_quit(report.scratch_files(), report.scratch_folders());
  ProgressLine progress(ProgressLine::should_show(o.quiet));

  progress.begin("loading " + name);
  ElfProgram program;
  std::optional<ProfiledModules> modules;
  std::uint64_t loader_hook = 0;
  std::vector<ea_t> stray_targets;
  if (o.modules.empty()) {
    program = load_elf_program(path);
    // Only patches need them.
    if (!o.traps) stray_targets = find_stray_branch_targets(path, program.db);
  } else {
    ProgramModules loaded = load_program_modules(path, o.modules);
    program.db = std::move(loaded.db);
    program.pie = loaded.pie;
    program.entry = loaded.entry;
    loader_hook = loaded.loader_hook;
    stray_targets = std::move(loaded.stray_targets);
    modules.emplace(std::move(loaded.modules));
  }
  progress.end();
  if (modules) {
    for (const std::string& line : modules->placement_lines()) {
      progress.write_message("brenk-host: " + line + "\n");
    }
  }

  Kernel kernel(std::move(program.db));
  kernel.set_idadir(report.host_directory());
  kernel.set_trace(trace);
  // Standard output belongs to the program: the message window is standard error.
  kernel.set_message_sink([&progress](std::string_view text) { progress.write_message(text); });
  kernel.set_breakpoint_listener([&progress](std::size_t count) { progress.set_count(count); });
  // The run file, when asked for: the program and the database now, then
  // every event and every answer of the clock as they come.
  std::optional<RunFileWriter> run_file;
  if (o.record) {
    RunProgram recorded{path, "linux", kernel.database().root_filename,
                        kernel.database().input_file_path, read_build_id(path), {},
                        o.attach_pid.value_or(0)};
    if (!o.program.empty()) recorded.args.assign(o.program.begin() + 1, o.program.end());
    run_file.emplace(*o.record, recorded, kernel.database());
    kernel.set_clock_listener([&run_file](const host_timeb& answer, std::int64_t ns) {
      run_file->clock(answer, ns);
    });
  }
  std::optional<DebugEvent> end_event;
  // Every hit goes into the plug-in's log, which lives until the run ends.
  LogMemoryWatch log_memory(available_memory(),
                            [&progress](const std::string& line) { progress.write_message(line); });
  kernel.set_hit_count_listener([&log_memory](std::uint64_t hits) { log_memory.count_hits(hits); });
  // Without a run file, the hits need not be listened to one by one.
  kernel.set_event_listener(
      [&](const DebugEvent& event) {
        if (run_file) run_file->event(event);
        if (event.kind != DebugEvent::Kind::exited) return;
        end_event = event;
        protect_detach(false);
        progress.begin("writing the report");
      },
      run_file.has_value());
  PtraceOptions options;
  options.pie = program.pie;
  options.link_entry = program.entry;
  options.interrupts = &g_interrupts;
  if (!o.program.empty()) options.default_args.assign(o.program.begin() + 1, o.program.end());
  options.record_hits = !o.traps;
  options.clock_begun = clock_begun;
  options.stray_targets = std::move(stray_targets);
  // The kernel outlives every debugger it makes.
  options.references_to = [&kernel](ea_t ea) {
    std::span<const ea_t> from = kernel.database().crefs_to(ea);
    return std::vector<ea_t>(from.begin(), from.end());
  };
  // The hit ring's slots (a power of two): tests make it tiny to fill it.
  if (const char* slots = std::getenv("BRENK_RING_SLOTS")) {
    const unsigned long long n = std::strtoull(slots, nullptr, 10);
    if (n >= 2 && n < (1ull << 30) && (n & (n - 1)) == 0) options.ring_capacity = n;
  }
  options.on_notice = [&progress](const std::string& line) {
    progress.write_message("brenk-host: " + line + "\n");
  };
  // Forked children run on unprofiled: said once per run, for the first.
  options.on_fork_released = [&progress, &name, said = false](pid_t child) mutable {
    if (said) return;
    said = true;
    progress.write_message("brenk-host: process " + std::to_string(child) + ", a fork of " + name +
                           ", runs on unprofiled (so do later forks)\n");
  };
  if (modules) {
    options.libraries = modules->libraries();
    options.loader_hook = loader_hook;
    options.on_library_mapped = [&modules](std::size_t library, std::uint64_t) {
      modules->mark_mapped(library);
    };
  }
  kernel.set_debugger_factory([options] { return std::make_unique<PtraceDebugger>(options); });
  kernel.select_debugger(std::make_unique<PtraceDebugger>(options));
  set_current_kernel(&kernel);
  install_interrupt_handlers();
  if (o.attach_pid) protect_detach(true, name + " (process " + std::to_string(*o.attach_pid) + ")");

  bool ran = false;
  {
    auto plugins = load_plugins(o);
    LoadedPlugin* plugin = plugin_for_hotkey(plugins, "CTRL-ALT-H");
    if (!plugin) {
      std::cerr << "brenk-host: no loaded plug-in has the hotkey CTRL-ALT-H\n";
    } else if (o.attach_pid && !kernel.begin_process(ProcessTarget{{}, {}, {}, o.attach_pid})) {
      std::cerr << "brenk-host: cannot attach to process " << *o.attach_pid << ": "
                << kernel.start_error() << '\n';
    } else if (o.hotkey_after && !run_before_hotkey(kernel, path, *o.hotkey_after)) {
    } else {
      progress.begin("arming breakpoints", "breakpoints");
      kernel.plugin_call([plugin] { plugin->descriptor().run(0); });
      if (run_file) run_file->breakpoints(kernel.breakpoints());
      progress.end();
      if (kernel.process_state() == ProcessState::none && !kernel.start_error().empty()) {
        std::cerr << "brenk-host: " << kernel.start_error() << '\n';
      } else {
        ran = true;
        serve_until_exit(kernel);
      }
    }
  }  // term and unload every plug-in while the kernel still answers
  progress.end();
  set_current_kernel(nullptr);
  if (run_file) {
    std::string error;
    if (!run_file->finish(error)) {
      std::cerr << "brenk-host: the run file " << *o.record << " is incomplete: " << error << '\n';
    }
  }
  if (ran && modules) {
    for (const std::string& line : modules->never_loaded_lines(name)) {
      std::cerr << "brenk-host: " << line << '\n';
    }
  }
  // A program that cannot be executed is bad input, as a bad program file is.
  if (!ran || !end_event) return kernel.start_error_is_bad_program() ? 2 : 1;

  return end_session(
      report,
      ProgramEnd::from_event(*end_event, first_interrupt_signal(), o.attach_pid.has_value()),
      name, o.attach_pid.value_or(0));
}

}  // namespace brenk
