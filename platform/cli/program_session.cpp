#include "cli/program_session.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "elf/elf_database.hpp"
#include "common/input_error.hpp"
#include "common/interrupt.hpp"
#include "kernel/kernel.hpp"
#include "kernel/kernel_exports.hpp"
#include "ptrace/ptrace_debugger.hpp"

namespace brenk {

namespace {

// Ctrl-C and SIGTERM: the first ends the run (the debugger sees the count when
// its wait is interrupted), the second ends the host at once.
extern "C" void on_interrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) _exit(130);
}

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked wait must return EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// A program named without a folder is looked up in PATH, as a shell would.
std::string resolve_program(const std::string& name) {
  namespace fs = std::filesystem;
  if (name.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= dirs.size()) {
      std::size_t to = dirs.find(':', from);
      if (to == std::string::npos) to = dirs.size();
      fs::path candidate = fs::path(dirs.substr(from, to - from)) / name;
      if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate))
        return fs::absolute(candidate).string();
      from = to + 1;
    }
    throw InputError(name + ": no such program in PATH");
  }
  std::error_code ec;
  if (!fs::exists(name, ec)) throw InputError(name + ": no such file");
  // /proc/PID/exe is a link to the program file; other paths stay as given,
  // since a program may look at the name it was started by.
  if (name.rfind("/proc/", 0) == 0) {
    fs::path real = fs::read_symlink(name, ec);
    if (!ec) return real.string();
  }
  return fs::absolute(name).lexically_normal().string();
}

}  // namespace

namespace {

// Serves the debugger until the process has gone.
void serve_until_exit(Kernel& kernel) {
  while (kernel.process_state() != ProcessState::none) {
    if (!kernel.pump_one_event()) break;
    // A stop that no hook continued: the user would press continue.
    if (kernel.process_state() == ProcessState::suspended) kernel.user_resume();
  }
}

// Starts the program without the plug-in and serves it for `seconds`.
// Answers false when the program could not be started or ended meanwhile.
bool run_before_hotkey(Kernel& kernel, const std::string& path, double seconds) {
  if (!kernel.begin_process(ProcessTarget{path, "", "", {}})) {
    std::cerr << "brenk-host: cannot start " << path << ": " << kernel.start_error() << '\n';
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  while (kernel.process_state() != ProcessState::none &&
         std::chrono::steady_clock::now() < deadline) {
    if (!kernel.pump_one_event(deadline)) continue;
    if (kernel.process_state() == ProcessState::suspended) kernel.user_resume();
  }
  if (kernel.process_state() == ProcessState::none) {
    std::cerr << "brenk-host: " << path << " ended before the hotkey was pressed\n";
    return false;
  }
  return true;
}

}  // namespace

int run_program_session(const Options& o, const std::string& home, std::ostream* trace,
                        const PluginLoader& load_plugins) {
  // Attached to a process, the program is the one it runs unless named.
  const std::string path =
      o.program.empty() ? resolve_program("/proc/" + std::to_string(*o.attach_pid) + "/exe")
                        : resolve_program(o.program.front());
  ElfProgram program = load_elf_program(path);

  Kernel kernel(std::move(program.db));
  kernel.set_idadir(home);
  kernel.set_trace(trace);
  PtraceOptions options;
  options.pie = program.pie;
  options.link_entry = program.entry;
  if (!o.program.empty()) options.default_args.assign(o.program.begin() + 1, o.program.end());
  kernel.set_debugger_factory([options] { return std::make_unique<PtraceDebugger>(options); });
  kernel.select_debugger(std::make_unique<PtraceDebugger>(options));
  set_current_kernel(&kernel);
  install_interrupt_handlers();

  int status = 0;
  {
    auto plugins = load_plugins(o);
    LoadedPlugin* plugin = plugin_for_hotkey(plugins, "CTRL-ALT-H");
    if (!plugin) {
      std::cerr << "brenk-host: no loaded plug-in has the hotkey CTRL-ALT-H\n";
      status = 1;
    } else if (o.attach_pid && !kernel.begin_process(ProcessTarget{{}, {}, {}, o.attach_pid})) {
      std::cerr << "brenk-host: cannot attach to process " << *o.attach_pid << ": "
                << kernel.start_error() << '\n';
      status = 1;
    } else if (o.hotkey_after && !run_before_hotkey(kernel, path, *o.hotkey_after)) {
      status = 1;
    } else {
      kernel.plugin_call([plugin] { plugin->descriptor().run(0); });
      if (kernel.process_state() == ProcessState::none && !kernel.start_error().empty()) {
        std::cerr << "brenk-host: cannot start " << path << ": " << kernel.start_error() << '\n';
        status = 1;
      }
      serve_until_exit(kernel);
    }
  }  // term and unload every plug-in while the kernel still answers
  set_current_kernel(nullptr);
  return status;
}

}  // namespace brenk
