#include "ptrace/signal_stops.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "ptrace/ptrace_ops.hpp"

namespace brenk {

std::optional<DebugEvent> SignalStops::on_signal(pid_t tid, TracedThread& thread, int sig) {
  const char* parked = stopper_.world_stopped() ? ", parked" : "";
  if (sig == SIGSEGV && image_ && image_->recording()) {
    // A thread without thread-local storage, in the recorder: named by its id.
    if (auto answer = image_->recording()->answer_thread_pointer_fault(read_pc(tid), tid)) {
      user_regs_struct regs = read_registers(tid);
      regs.rax = answer->first;
      regs.rip = answer->second.value;
      write_registers(tid, regs);
      log_.note(tid, "SIGSEGV on loading its thread pointer: no thread-local storage, named by its id%s",
                parked);
      stopper_.let_go(tid, thread, Resume::cont);
      return std::nullopt;
    }
  }
  if (sig == SIGTRAP) {
    siginfo_t info = signal_info(tid);
    if (info.si_code == SI_KERNEL) {
      RemoteAddress at = read_pc(tid) - 1;
      if (thread.step && thread.step->at == at) {
        log_.note(tid, "SIGTRAP at %#llx: the stepped instruction is the program's own int3%s",
                  logged(at), parked);
        finish_step(tid, thread, SIGTRAP);
        return std::nullopt;
      }
      if (image_ && image_->breakpoints().contains(at) && thread.guest) {
        // A process of its own: its hits are not the program's. It goes on
        // past the breakpoint at once, unreported.
        log_.note(tid, "SIGTRAP at %#llx: breakpoint of a task sharing our memory, not reported",
                  logged(at));
        if (!pass_breakpoint(tid, thread, at)) {
          thread.hold_at_breakpoint(at);
          guests_to_step_.push_back(tid);
        }
        return std::nullopt;
      }
      if (image_ && image_->breakpoints().contains(at)) {
        if (trap_keeper_.owes_repair(tid)) trap_keeper_.repair(tid, call_site());
        // The pc stays one past the int3 until resume() says where to go on.
        thread.hold_at_breakpoint(at);
        log_.note(tid, "SIGTRAP at %#llx: breakpoint, held", logged(at));
        return DebugEvent{DebugEvent::Kind::breakpoint, image_->to_database(at), tid};
      }
      if (image_ && image_->breakpoints().ever_held(at)) {
        // Taken before the breakpoint was removed: run the original instruction.
        log_.note(tid, "SIGTRAP at %#llx: breakpoint removed before the trap, runs on%s",
                  logged(at), parked);
        write_pc(tid, at);
        stopper_.keep_going(tid, thread);
        return std::nullopt;
      }
    } else if (thread.step && info.si_code > 0) {
      log_.note(tid, "SIGTRAP: step over %#llx done%s", logged(thread.step->at), parked);
      finish_step(tid, thread, 0);
      return std::nullopt;
    }
  }
  if (!thread.step) {
    if (sig == SIGTRAP) {
      log_.note(tid, "SIGTRAP: the program's own, passed on%s", parked);
      deliver_own_trap(tid, thread);
    } else {
      log_.note(tid, "signal %d passed on%s", sig, parked);
      stopper_.let_go(tid, thread, Resume::cont, sig);
    }
  } else if (defers_signal(tid, thread, sig)) {
    log_.note(tid, "signal %d held back until the step over %#llx is done%s", sig,
              logged(thread.step->at), parked);
    thread.step->deferred.push_back(sig);
    stopper_.let_go(tid, thread, Resume::single_step);
  } else {
    log_.note(tid, "signal %d ends the step over %#llx, passed on%s", sig, logged(thread.step->at),
              parked);
    finish_step(tid, thread, sig);
  }
  return std::nullopt;
}

bool SignalStops::pass_breakpoint(pid_t tid, TracedThread& thread, RemoteAddress at) {
  // A breakpoint removed while the thread stood there leaves nothing to pass.
  if (!image_ || !image_->breakpoints().contains(at)) {
    log_.note(tid, "at %#llx: breakpoint removed meanwhile, runs on from it", logged(at));
    write_pc(tid, at);
    stopper_.keep_going(tid, thread);
    return true;
  }
  BreakpointTable& breakpoints = image_->breakpoints();
  if (breakpoints.original(at) == int3_opcode) {
    // The program's own int3: the thread stands past it as the int3 left it,
    // and the stop's signal is the one the int3 raises.
    log_.note(tid, "at %#llx: the program's own int3, SIGTRAP passed on", logged(at));
    deliver_own_trap(tid, thread);
    return true;
  }
  // A patch that traps for now (see BreakpointTable): its stub's copies run
  // what it displaced; the bytes after its jump may hold hops.
  if (HitRecording* recording = image_->recording(); recording && breakpoints.is_patch(at)) {
    if (std::optional<RemoteAddress> copies = recording->copies_of(at)) {
      log_.note(tid, "at %#llx: passed through its stub's copies", logged(at));
      write_pc(tid, *copies);
      stopper_.keep_going(tid, thread);
      return true;
    }
  }
  if (OutOfLineCode* code = image_->out_of_line(); code && out_of_line_) {
    if (std::optional<RemoteAddress> moved = code->resume_point(at, breakpoints)) {
      log_.note(tid, "at %#llx: passed out of line", logged(at));
      write_pc(tid, *moved);
      stopper_.keep_going(tid, thread);
      return true;
    }
  }
  // With other threads about, none may pass the lifted breakpoint unseen: not
  // even one just born, whose first stop may come during the step. A system
  // call may block, though: the others run on meanwhile.
  if ((threads_.size() > 1 || births_.expecting()) && !image_->is_system_call_at(at)) {
    log_.note(tid, "at %#llx: stepped in place, every other thread stopped%s", logged(at),
              threads_.size() > 1 ? "" : " (a new one on its way too)");
    return false;
  }
  log_.note(tid, "at %#llx: stepped in place", logged(at));
  breakpoints.lift(at);
  thread.step = Step{at, {}};
  write_pc(tid, at);
  stopper_.keep_going(tid, thread);
  return true;
}

bool SignalStops::defers_signal(pid_t tid, const TracedThread& thread, int sig) {
  // A fault of the stepped instruction itself must be delivered there.
  if (is_fault_signal(sig) && signal_info(tid).si_code > 0) return false;
  // The instruction ran (a system call it made was interrupted): the step is over.
  if (read_pc(tid) != thread.step->at) return false;
  // A system call could block for as long as the signal is held back.
  return image_ && !image_->is_system_call_at(thread.step->at);
}

void SignalStops::finish_step(pid_t tid, TracedThread& thread, int sig) {
  if (image_) image_->breakpoints().lower(thread.step->at);
  std::vector<int> deferred = std::move(thread.step->deferred);
  thread.step.reset();
  auto next = deferred.begin();
  if (sig == 0 && next != deferred.end()) sig = *next++;
  // Only one signal goes with the restart; the others are sent again.
  for (; next != deferred.end(); ++next) ::syscall(SYS_tkill, tid, *next);
  if (sig == SIGTRAP) {
    deliver_own_trap(tid, thread);
  } else {
    stopper_.let_go(tid, thread, Resume::cont, sig);
  }
}

void SignalStops::deliver_own_trap(pid_t tid, TracedThread& thread) {
  // A guest has signal actions of its own: the kept one is the program's.
  if (!thread.guest) trap_keeper_.before_own_trap(tid, call_site());
  stopper_.let_go(tid, thread, Resume::cont, SIGTRAP);
}

std::optional<RemoteCallSite> SignalStops::call_site() const {
  return image_ ? image_->call_site(threads_.size()) : std::nullopt;
}

}  // namespace brenk
