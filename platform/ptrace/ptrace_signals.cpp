// The signals that stop a thread: our breakpoints' traps, the end of a step
// in place, and the program's own signals, passed on as they came.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "ptrace/ptrace_debugger.hpp"

namespace brenk {

namespace {

// A handler installed with SA_RESETHAND goes back to the default by itself.
constexpr std::uint64_t reset_hand_flag = 0x80000000;

}  // namespace

std::optional<DebugEvent> PtraceDebugger::on_signal(pid_t tid, Thread& thread, int sig) {
  if (sig == SIGTRAP) {
    siginfo_t info = signal_info(tid);
    if (info.si_code == SI_KERNEL) {
      RemoteAddress at = read_pc(tid) - 1;
      if (thread.stepping && *thread.stepping == at) {
        // The stepped instruction is an int3 of the program's own.
        finish_step(tid, thread, SIGTRAP);
        return std::nullopt;
      }
      if (breakpoints_ && breakpoints_->contains(at)) {
        if (thread.trap_delivered) repair_trap_action(tid, thread);
        // The pc stays one past the int3 until resume() says where to go on.
        thread.held = true;
        thread.step_from = at;
        return DebugEvent{DebugEvent::Kind::breakpoint, to_database(at), tid};
      }
      if (breakpoints_ && breakpoints_->ever_held(at)) {
        // Taken before the breakpoint was removed: run the original instruction.
        write_pc(tid, at);
        keep_going(tid, thread);
        return std::nullopt;
      }
    } else if (thread.stepping && info.si_code > 0) {
      finish_step(tid, thread, 0);
      return std::nullopt;
    }
  }
  if (!thread.stepping) {
    if (sig == SIGTRAP) {
      deliver_own_trap(tid, thread);
    } else {
      run(tid, thread, Resume::cont, sig);
    }
  } else if (defers_signal(tid, thread, sig)) {
    thread.deferred.push_back(sig);
    run(tid, thread, Resume::single_step);
  } else {
    finish_step(tid, thread, sig);
  }
  return std::nullopt;
}

bool PtraceDebugger::defers_signal(pid_t tid, const Thread& thread, int sig) {
  // A fault of the stepped instruction itself must be delivered there.
  if (is_fault_signal(sig) && signal_info(tid).si_code > 0) return false;
  // The instruction ran (a system call it made was interrupted): the step is over.
  if (read_pc(tid) != *thread.stepping) return false;
  // A system call could block for as long as the signal is held back.
  return breakpoints_ && !is_system_call_at(*thread.stepping);
}

bool PtraceDebugger::is_system_call_at(RemoteAddress at) const {
  std::uint8_t code[2];
  if (!breakpoints_ || !breakpoints_->read_original(at, code)) return false;
  return (code[0] == 0x0F && (code[1] == 0x05 || code[1] == 0x34)) ||
         (code[0] == 0xCD && code[1] == 0x80);
}

void PtraceDebugger::finish_step(pid_t tid, Thread& thread, int sig) {
  if (breakpoints_) breakpoints_->lower(*thread.stepping);
  thread.stepping.reset();
  std::vector<int> deferred = std::move(thread.deferred);
  thread.deferred.clear();
  auto next = deferred.begin();
  if (sig == 0 && next != deferred.end()) sig = *next++;
  // Only one signal goes with the restart; the others are sent again.
  for (; next != deferred.end(); ++next) ::syscall(SYS_tgkill, pid_, tid, *next);
  if (sig == SIGTRAP) {
    deliver_own_trap(tid, thread);
  } else {
    run(tid, thread, Resume::cont, sig);
  }
}

bool PtraceDebugger::remote_call_site(std::optional<RemoteAddress>& site) const {
  if (!wide_ || !breakpoints_) return false;
  if (out_of_line_) {
    site = out_of_line_->syscall_site();
    return true;
  }
  site.reset();
  return threads_.size() == 1;
}

void PtraceDebugger::deliver_own_trap(pid_t tid, Thread& thread) {
  std::optional<RemoteAddress> site;
  if (remote_call_site(site)) {
    try {
      // The call runs from this very stop: its signal information goes back
      // afterwards, so the handler sees what the trap said.
      siginfo_t info = signal_info(tid);
      std::optional<SignalAction> action =
          read_signal_action(tid, breakpoints_->memory(), SIGTRAP, site);
      set_signal_info(tid, info);
      if (action && action->has_handler() && !(action->flags & reset_hand_flag)) {
        trap_action_ = *action;
        thread.trap_delivered = true;
      }
    } catch (const std::runtime_error&) {
      // The action stays unknown: a reset, should one come, stays.
    }
  }
  run(tid, thread, Resume::cont, SIGTRAP);
}

void PtraceDebugger::repair_trap_action(pid_t tid, Thread& thread) {
  thread.trap_delivered = false;
  std::optional<RemoteAddress> site;
  if (!trap_action_ || !remote_call_site(site)) return;
  try {
    std::optional<SignalAction> now =
        read_signal_action(tid, breakpoints_->memory(), SIGTRAP, site);
    if (now && now->handler == 0) {
      write_signal_action(tid, breakpoints_->memory(), SIGTRAP, *trap_action_, site);
    }
  } catch (const std::runtime_error&) {
    // Left as the kernel made it.
  }
}

}  // namespace brenk
