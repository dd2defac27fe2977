#include "plugin/debugger_handler.hpp"

#include "analysis/hit_log.hpp"
#include "host/host.hpp"
#include "plugin/finish.hpp"
#include "plugin/plugin.hpp"

namespace brenk {

namespace {

// Every notification but a hit, which come once or twice a run: kept out of
// the hit's path, whose frame would otherwise be the finish step's.
[[gnu::noinline]] void on_rare_notification(HitLog* log, host::Notification::Kind kind) {
  switch (kind) {
    case host::Notification::Kind::suspended:
      try {
        set_block_breakpoints();
        host::msg("Resuming target process...\n");
      } catch (...) {
      }
      host::continue_process();
      break;
    case host::Notification::Kind::process_exit:
      finish_profiling(log);
      break;
    case host::Notification::Kind::breakpoint:
    case host::Notification::Kind::other:
      break;
  }
}

// A hit that the log's short form does not take: out of line, so that the
// frame of every hit is the short form's.
[[gnu::noinline]] void log_long_hit(HitLog* log, const HitEvent& event) {
  try {
    log->push_back(event);
  } catch (...) {
    // Out of memory: the hit is lost, but the process must not stay stopped.
  }
}

}  // namespace

std::intptr_t on_debugger_notification(void* user_data, int code, va_list args) {
  auto* log = static_cast<HitLog*>(user_data);
  const host::Notification notification = host::read_notification(code, args);
  if (notification.kind != host::Notification::Kind::breakpoint) [[unlikely]] {
    on_rare_notification(log, notification.kind);
    return 0;
  }
  const HitTime time = read_hit_time();
  if (!log->push_back_short(notification.address, time))
    log_long_hit(log, HitEvent{notification.address, time});
  host::continue_process();
  return 0;
}

}  // namespace brenk
