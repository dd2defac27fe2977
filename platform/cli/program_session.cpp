#include "program_session.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "elf_database.hpp"
#include "input_error.hpp"
#include "interrupt.hpp"
#include "kernel.hpp"
#include "ptrace_debugger.hpp"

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
  return fs::absolute(name).lexically_normal().string();
}

}  // namespace

int run_program_session(const Options& o, const std::string& home, std::ostream* trace,
                        const PluginLoader& load_plugins) {
  if (o.attach_pid || o.hotkey_after) {
    std::cerr << "brenk-host: --attach and --hotkey-after are not available yet\n";
    return 1;
  }
  const std::string path = resolve_program(o.program.front());
  ElfProgram program = load_elf_program(path);

  Kernel kernel(std::move(program.db));
  kernel.set_idadir(home);
  kernel.set_trace(trace);
  PtraceOptions options{program.pie, program.entry,
                        std::vector<std::string>(o.program.begin() + 1, o.program.end())};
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
    } else {
      kernel.plugin_call([plugin] { plugin->descriptor().run(0); });
      if (kernel.process_state() == ProcessState::none && !kernel.start_error().empty()) {
        std::cerr << "brenk-host: cannot start " << path << ": " << kernel.start_error() << '\n';
        status = 1;
      }
      while (kernel.process_state() != ProcessState::none) {
        if (!kernel.pump_one_event()) break;
        // A stop that no hook continued: the user would press continue.
        if (kernel.process_state() == ProcessState::suspended) kernel.user_resume();
      }
    }
  }  // term and unload every plug-in while the kernel still answers
  set_current_kernel(nullptr);
  return status;
}

}  // namespace brenk
