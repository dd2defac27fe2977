/*
 * Queues one suspension per request and hands them out oldest first.
 */
#include "scenario/scripted_debugger.hpp"

namespace brenk {

bool ScriptedDebugger::start(const std::string&, const std::string&, const std::string&,
                             const std::vector<ea_t>&, std::string&) {
  // Suspensions left unread must not reach the new run.
  events_.clear();
  return true;
}

void ScriptedDebugger::request_suspend() {
  events_.push_back(DebugEvent{DebugEvent::Kind::suspended});
}

std::optional<DebugEvent> ScriptedDebugger::wait_event() {
  if (events_.empty()) return std::nullopt;
  // Copied first, since pop_front destroys the front element.
  DebugEvent event = events_.front();
  events_.pop_front();
  return event;
}

}  // namespace brenk
