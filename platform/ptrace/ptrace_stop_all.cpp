// Stopping every thread of the process: for a step in place that no other
// thread may run past, and before letting go of an attached process.
#include <signal.h>

#include <stdexcept>
#include <system_error>

#include "ptrace/process_threads.hpp"
#include "ptrace/ptrace_debugger.hpp"

namespace brenk {

bool PtraceDebugger::stop_other_threads(pid_t except) {
  world_stopped_ = true;
  std::vector<pid_t> awaited;
  for (auto& [tid, thread] : threads_) {
    if (tid == except || thread.stopped) continue;
    // A leader that ended before its threads never stops again.
    if (tid == pid_ && is_zombie(pid_, tid)) continue;
    if (interrupt(tid)) awaited.push_back(tid);
  }
  for (;;) {
    // New tasks stop by themselves at birth; those announced must be seen.
    bool waiting = !expected_.empty();
    for (pid_t tid : awaited) {
      auto it = threads_.find(tid);
      waiting = waiting || (it != threads_.end() && !it->second.stopped);
    }
    if (!waiting) return true;
    WaitResult r = wait_for(-1);
    if (r.outcome == WaitResult::Outcome::interrupted) continue;
    if (r.outcome != WaitResult::Outcome::status) {
      forget_process();
      pending_.push_back(DebugEvent{DebugEvent::Kind::exited, 0, 0, -1});
      return false;
    }
    // Whatever they report is taken in as usual; threads let go stay parked,
    // hits and a suspension wait in pending_.
    try {
      if (std::optional<DebugEvent> event = handle(r.tid, r.status)) pending_.push_back(*event);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::no_such_process) throw;
    }
    if (pid_ < 0) return false;
  }
}

void PtraceDebugger::release_parked() {
  world_stopped_ = false;
  for (auto& [tid, thread] : threads_) {
    if (!thread.parked) continue;
    Parked parked = *thread.parked;
    thread.parked.reset();
    run(tid, thread, parked.how, parked.sig);
  }
}

void PtraceDebugger::step_alone(pid_t tid, Thread& thread, RemoteAddress at) {
  if (!stop_other_threads(tid)) return;  // the process ended; its end is pending
  try {
    step_alone_stopped(tid, thread, at);
  } catch (...) {
    // Whatever went wrong, the others must not stay parked for good.
    if (pid_ >= 0 && world_stopped_) {
      if (breakpoints_) breakpoints_->lower(at);
      release_parked();
    }
    throw;
  }
}

void PtraceDebugger::step_alone_stopped(pid_t tid, Thread& thread, RemoteAddress at) {
  breakpoints_->lift(at);
  thread.stepping = at;
  write_pc(tid, at);
  int sig = 0;
  for (bool stepped = false; !stepped;) {
    resume_thread(tid, Resume::single_step);
    WaitResult r = wait_for(tid);
    while (r.outcome == WaitResult::Outcome::interrupted) r = wait_for(tid);
    if (r.outcome != WaitResult::Outcome::status)
      throw std::runtime_error("lost a stepping thread");
    WaitStatus status = r.status;
    switch (status.type()) {
      case WaitStatus::Type::exited:
      case WaitStatus::Type::killed:
        // Killed from outside: its end lowers the breakpoint.
        if (std::optional<DebugEvent> event = handle(tid, status)) pending_.push_back(*event);
        if (pid_ >= 0) release_parked();
        return;
      case WaitStatus::Type::signal_stop: {
        int arrived = status.stop_sig();
        siginfo_t info = signal_info(tid);
        if (arrived == SIGTRAP && info.si_code > 0) {
          stepped = true;
        } else if ((is_fault_signal(arrived) && info.si_code > 0) || read_pc(tid) != at) {
          // A fault of the instruction, or a signal after it ran: delivered now.
          sig = arrived;
          stepped = true;
        } else {
          thread.deferred.push_back(arrived);
        }
        break;
      }
      case WaitStatus::Type::ptrace_event:
        // No system call is stepped here, but a clone would be taken in all the same.
        if (int event = status.ptrace_event(); event == PTRACE_EVENT_CLONE ||
                                               event == PTRACE_EVENT_FORK ||
                                               event == PTRACE_EVENT_VFORK) {
          note_new_task(tid, event);
        }
        break;
      default:
        break;  // an interrupt: step on
    }
  }
  // Lowers the breakpoint and parks the thread with what it is to get; then
  // every thread goes on together.
  finish_step(tid, thread, sig);
  release_parked();
}

}  // namespace brenk
