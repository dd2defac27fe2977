/*
 * Tracks hooked logs as raw pointers: removal only forgets a log, while release_all unhooks and
 * deletes it.
 */
#include "plugin/hooked_logs.hpp"

#include <algorithm>
#include <utility>

#include "host/host.hpp"
#include "plugin/debugger_handler.hpp"

namespace brenk {

void HookedLogs::add(HitLog* log) { logs_.push_back(log); }

void HookedLogs::remove(const HitLog* log) noexcept {
  const auto held = std::find(logs_.begin(), logs_.end(), log);
  if (held != logs_.end()) logs_.erase(held);
}

void HookedLogs::release_all() noexcept {
  std::vector<HitLog*> logs = std::exchange(logs_, {});
  for (HitLog* log : logs) {
    // Unhooked before the delete, so the host is not left with a hook on a freed log.
    host::unhook_debugger(on_debugger_notification, log);
    delete log;
  }
}

HookedLogs& hooked_logs() noexcept {
  static HookedLogs logs;
  return logs;
}

}  // namespace brenk
