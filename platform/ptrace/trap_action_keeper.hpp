// The program's SIGTRAP action, kept across the resets our breakpoints cause.
//
// A breakpoint inside the program's SIGTRAP handler traps while SIGTRAP is
// blocked, and the kernel then resets the action to the default: the next
// SIGTRAP of the program's own would kill it. The keeper reads the action each
// time the program's own SIGTRAP is delivered, and at the next breakpoint of
// the thread that got it puts the action back if it was reset.
#pragma once

#include <sys/types.h>

#include <optional>
#include <unordered_set>

#include "ptrace/process_memory.hpp"
#include "ptrace/remote_address.hpp"
#include "ptrace/remote_syscall.hpp"
#include "ptrace/signal_action.hpp"

namespace brenk {

class TrapActionKeeper {
 public:
  // The stopped thread `tid` is about to get a SIGTRAP of the program's own.
  // With a `call` site, reads the action that will handle it and keeps it when
  // it is a handler that stays installed; its signal information is left as it was.
  void before_own_trap(pid_t tid, const std::optional<RemoteCallSite>& call);
  // `tid` got the program's own SIGTRAP since its last breakpoint.
  bool owes_repair(pid_t tid) const { return delivered_.count(tid) > 0; }
  // At a breakpoint of `tid`, which owes a repair: puts the kept action back
  // if it is the default now. Whatever comes of it, `tid` owes none any more.
  void repair(pid_t tid, const std::optional<RemoteCallSite>& call);

  void forget_thread(pid_t tid) { delivered_.erase(tid); }
  // The image is gone (an exec) or the process.
  void reset();

 private:
  // As it was when the program's own SIGTRAP was last delivered.
  std::optional<SignalAction> action_;
  // The threads that got it since their last breakpoint.
  std::unordered_set<pid_t> delivered_;
};

}  // namespace brenk
