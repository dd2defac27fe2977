/*
 * Drives a run from the host's debugger events: a breakpoint is logged, a suspension arms the
 * blocks, and both then resume the process, even when that work threw. Process exit hands the log
 * to the finish step.
 */
#include "plugin/debugger_handler.hpp"

#include "analysis/hit_log.hpp"
#include "host/host.hpp"
#include "plugin/finish.hpp"
#include "plugin/plugin.hpp"

namespace brenk {

std::intptr_t on_debugger_notification(void* user_data, int code, va_list args) {
  auto* log = static_cast<HitLog*>(user_data);
  host::Notification notification = host::read_notification(code, args);
  switch (notification.kind) {
    case host::Notification::Kind::breakpoint:
      try {
        log->push_back(HitEvent{notification.address, read_hit_time()});
      } catch (...) {
        // Out of memory: the hit is lost, but the process must not stay stopped.
      }
      host::continue_process();
      break;
    case host::Notification::Kind::suspended:
      try {
        set_block_breakpoints();
        host::msg("Resuming target process...\n");
      } catch (...) {
      }
      host::continue_process();
      break;
    case host::Notification::Kind::process_exit:
      // This frees the log, so neither `log` nor `user_data` may be used after it.
      finish_profiling(log);
      break;
    case host::Notification::Kind::other:
      break;
  }
  return 0;
}

}  // namespace brenk
