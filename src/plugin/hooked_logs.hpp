// The hit logs of the runs under way: each hooked by the profiling command and
// not yet freed by its finish step. A run whose process never exits (a start
// that failed, a host that stops early) leaves its log here, and the plug-in's
// term entry lets go of it.
#pragma once

#include <vector>

#include "analysis/hit_log.hpp"

namespace brenk {

class HookedLogs {
 public:
  // Holds `log` from now on. Throws std::bad_alloc, holding nothing new.
  void add(HitLog* log);
  // Forgets `log`; a log not held is ignored.
  void remove(const HitLog* log) noexcept;
  // Takes away the debugger hook of every log still held, in the order they
  // came, and frees it.
  void release_all() noexcept;

 private:
  std::vector<HitLog*> logs_;
};

// The plug-in's one registry of hooked logs.
HookedLogs& hooked_logs() noexcept;

}  // namespace brenk
