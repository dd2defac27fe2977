#include "ptrace/trap_action_keeper.hpp"

#include <signal.h>

#include <stdexcept>

#include "ptrace/ptrace_ops.hpp"

namespace brenk {

namespace {

// A handler installed with SA_RESETHAND goes back to the default by itself.
constexpr std::uint64_t reset_hand_flag = 0x80000000;

}  // namespace

void TrapActionKeeper::before_own_trap(pid_t tid, const std::optional<RemoteCallSite>& call) {
  if (!call) return;
  try {
    // The call runs from this very stop: its signal information goes back
    // afterwards, so the handler sees what the trap said.
    siginfo_t info = signal_info(tid);
    std::optional<SignalAction> action = read_signal_action(tid, *call->memory, SIGTRAP, call->at);
    set_signal_info(tid, info);
    if (action && action->has_handler() && !(action->flags & reset_hand_flag)) {
      action_ = *action;
      delivered_.insert(tid);
    }
  } catch (const std::runtime_error&) {
    // The action stays unknown: a reset, should one come, stays.
  }
}

void TrapActionKeeper::repair(pid_t tid, const std::optional<RemoteCallSite>& call) {
  delivered_.erase(tid);
  if (!action_ || !call) return;
  try {
    std::optional<SignalAction> now = read_signal_action(tid, *call->memory, SIGTRAP, call->at);
    if (now && now->handler == 0) {
      write_signal_action(tid, *call->memory, SIGTRAP, *action_, call->at);
    }
  } catch (const std::runtime_error&) {
    // Left as the kernel made it.
  }
}

void TrapActionKeeper::reset() {
  action_.reset();
  delivered_.clear();
}

}  // namespace brenk
