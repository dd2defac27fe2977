#include "plugin/plugin.hpp"

#include <memory>

#include "analysis/hit_log.hpp"
#include "codemodel/block_walker.hpp"
#include "host/file_names.hpp"
#include "host/host.hpp"
#include "plugin/debugger_handler.hpp"
#include "plugin/hooked_logs.hpp"

namespace brenk {

int plugin_init() { return PLUGIN_KEEP; }

void plugin_term() { hooked_logs().release_all(); }

void add_block_breakpoint(const ea_t& address) { host::add_software_bpt(address); }

void set_block_breakpoints() {
  host::msg("Setting breakpoints on all basic blocks...\n");
  for_each_block_start(0, BADADDR, add_block_breakpoint);
}

void plugin_run(int) {
  try {
    host::msg("Starting to profile %s\n", host::root_file_name().c_str());
    auto log = std::make_unique<HitLog>();
    // Held before it is hooked: a log that could not be held is never hooked.
    hooked_logs().add(log.get());
    // The hook holds the log from here on; a log the host refused to hook
    // could never be reached again, so it is freed instead of left behind.
    if (host::hook_debugger(on_debugger_notification, log.get()))
      log.release();
    else
      hooked_logs().remove(log.get());
    if (host::debugger_selected()) {
      switch (host::get_process_state()) {
        case host::ProcessState::running:
          host::msg("Suspending the target process...\n");
          host::suspend_process();
          return;
        case host::ProcessState::suspended:
          set_block_breakpoints();
          host::continue_process();
          return;
        case host::ProcessState::none:
          break;
      }
    }
    set_block_breakpoints();
    host::msg("Starting target process\n");
    host::start_process(host::input_file_path().c_str(), "", "");
  } catch (...) {
    // Nothing may reach the host; a command cut short leaves what it set up.
  }
}

}  // namespace brenk
