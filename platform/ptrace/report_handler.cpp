#include "ptrace/report_handler.hpp"

#include <signal.h>

#include <exception>
#include <vector>

#include "ptrace/process_threads.hpp"
#include "ptrace/ptrace_ops.hpp"

namespace brenk {

std::optional<DebugEvent> ReportHandler::handle(pid_t tid, WaitStatus status) {
  const bool ended =
      status.type() == WaitStatus::Type::exited || status.type() == WaitStatus::Type::killed;
  TracedThread* thread = threads_.find(tid);
  if (!thread) {
    if (ended) {
      // A thread gone with an exec, a task let go, or a new task that ended
      // before its first stop.
      log_.note(tid, "ended: not ours (let go, or gone with an exec)");
      new_tasks_.ended(tid);
      release_vfork_parent(tid);
    } else if (std::optional<TaskKind> kind = new_tasks_.first_stop(tid)) {
      on_new_task(tid, *kind);
    } else {
      log_.note(tid, "first stop of a new task: waits for its creator's event");
    }
    return std::nullopt;
  }
  if (ended) return on_thread_end(tid, status);
  thread->stop();
  switch (status.type()) {
    case WaitStatus::Type::signal_stop:
      return signal_stops_.on_signal(tid, *thread, status.stop_sig());
    case WaitStatus::Type::group_stop:
    case WaitStatus::Type::interrupt_stop:
      return on_stop_trap(tid, *thread, status);
    case WaitStatus::Type::ptrace_event:
      return on_ptrace_event(tid, *thread, status.ptrace_event());
    default:
      return std::nullopt;
  }
}

std::optional<DebugEvent> ReportHandler::on_stop_trap(pid_t tid, TracedThread& thread,
                                                      WaitStatus status) {
  const bool group_stop = status.type() == WaitStatus::Type::group_stop;
  if (thread.interrupting) {
    thread.interrupting = false;
    thread.hold_suspended(group_stop);
    log_.note(tid, "%s: suspended", group_stop ? "group-stop" : "interrupt stop");
    return suspension_complete();
  }
  if (group_stop) {
    // The program stopped itself (SIGSTOP, SIGTSTP, ...): it stays stopped until
    // SIGCONT, as it would without us.
    log_.note(tid, "group-stop (signal %d): stays stopped until continued", status.stop_sig());
    stopper_.let_go(tid, thread, Resume::listen);
  } else {
    log_.note(tid, "interrupt stop: %s",
              stopper_.world_stopped() ? "parked, every thread stays stopped" : "runs on");
    stopper_.keep_going(tid, thread);
  }
  return std::nullopt;
}

std::optional<DebugEvent> ReportHandler::on_ptrace_event(pid_t tid, TracedThread& thread,
                                                         int event) {
  switch (event) {
    case PTRACE_EVENT_EXEC: {
      if (thread.guest) return on_guest_exec(tid, thread);
      // Reported by the leader's thread id, whichever thread exec'd.
      const pid_t leader = threads_.pid();
      log_.note(leader, "exec: the breakpoints went with the old image, runs on without them");
      on_exec();
      stopper_.let_go(leader, threads_.at(leader), Resume::cont);
      return std::nullopt;
    }
    case PTRACE_EVENT_VFORK: {
      const auto child = static_cast<pid_t>(event_message(tid));
      note_new_task(tid, event);
      // A child that was let go, or has ended and been reaped, keeps nobody waiting.
      if (task_exists(child) && shares_memory(threads_.pid(), child) &&
          (threads_.find(child) || new_tasks_.is_expected(child))) {
        vfork_parents_[child] = tid;
        // Owed an interrupt stop for a suspension: this stop serves for it,
        // since the parent stays stopped until its child is done. Should the
        // interrupt's own stop still come later, it runs on.
        const bool owed_interrupt = thread.interrupting;
        thread.interrupting = false;
        thread.wait_for_vfork();
        log_.note(tid,
                  "vfork event: task %d runs in our memory: waits for its exec or end, stopped",
                  static_cast<int>(child));
        if (!owed_interrupt) return std::nullopt;
        log_.note(tid, "(its interrupt stop was owed to a suspension: suspended as it waits)");
        return suspension_complete();
      }
      stopper_.keep_going(tid, thread);
      return std::nullopt;
    }
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
      note_new_task(tid, event);
      stopper_.keep_going(tid, thread);
      return std::nullopt;
    default:
      log_.note(tid, "event %d: runs on", event);
      stopper_.keep_going(tid, thread);
      return std::nullopt;
  }
}

std::optional<DebugEvent> ReportHandler::on_guest_exec(pid_t tid, TracedThread& thread) {
  // A step in place ends here: its breakpoint is lowered in our memory, which
  // the guest has just left.
  if (thread.step && image_) image_->breakpoints().lower(thread.step->at);
  threads_.erase(tid);
  signal_stops_.forget_thread(tid);
  release_vfork_parent(tid);
  patches_for_guests();
  log_.note(tid, "exec of a task that shared our memory: detached, runs the new program");
  detach(tid);
  return suspension_complete();
}

void ReportHandler::release_vfork_parent(pid_t tid) {
  auto it = vfork_parents_.find(tid);
  if (it == vfork_parents_.end()) return;
  const pid_t parent = it->second;
  vfork_parents_.erase(it);
  TracedThread* thread = threads_.find(parent);
  if (!thread || thread->state() != ThreadState::vfork_waiting) return;
  thread->end_vfork_wait();
  if (suspending_) {
    thread->hold_suspended(false);
    log_.note(parent, "vfork child %d is done: held with the others being suspended",
              static_cast<int>(tid));
  } else {
    log_.note(parent, "vfork child %d is done: runs on%s", static_cast<int>(tid),
              stopper_.world_stopped() ? ", parked" : "");
    stopper_.let_go(parent, *thread, Resume::cont);
  }
}

void ReportHandler::note_new_task(pid_t tid, int event) {
  auto child = static_cast<pid_t>(event_message(tid));
  TaskKind kind = task_kind_of(event);
  if (!task_exists(child)) {
    log_.note(tid, "%s event: new task %d, ended and reaped already", kind_name(kind),
              static_cast<int>(child));
    return;
  }
  log_.note(tid, "%s event: new task %d", kind_name(kind), static_cast<int>(child));
  if (new_tasks_.announced(child, kind)) on_new_task(child, kind);
}

void ReportHandler::on_new_task(pid_t tid, TaskKind kind) {
  const pid_t pid = threads_.pid();
  if (kind == TaskKind::thread_or_clone && is_thread_of(pid, tid)) {
    TracedThread& thread = threads_.add(tid);
    if (image_ && image_->recording()) {
      image_->recording()->learn_thread(tid, read_registers(tid).fs_base);
    }
    if (suspending_) {
      // Born while the others are being suspended: it stays with them.
      thread.hold_suspended(false);
      log_.note(tid, "new thread: held with the others being suspended");
    } else {
      log_.note(tid, "new thread: runs%s", stopper_.world_stopped() ? ", parked" : "");
      stopper_.let_go(tid, thread, Resume::cont);
    }
    return;
  }
  // Another process. One that shares our memory is a guest, traced until it
  // execs or exits; a forked copy of our memory gets the original bytes back
  // and is let go.
  // (The event does not tell: a clone with CLONE_VM and SIGCHLD as its exit
  // signal is reported as a fork.)
  if (shares_memory(pid, tid)) {
    TracedThread& guest = threads_.add(tid);
    guest.guest = true;
    // Its hits would be recorded as its creator's: patches trap while it lives.
    patches_for_guests();
    if (suspending_) {
      guest.hold_suspended(false);
      log_.note(tid, "%s child: shares our memory, traced, held with the others being suspended",
                kind_name(kind));
    } else {
      log_.note(tid, "%s child: shares our memory, traced until it execs or exits%s",
                kind_name(kind), stopper_.world_stopped() ? ", parked" : "");
      stopper_.let_go(tid, guest, Resume::cont);
    }
    return;
  }
  const char* what = "detached";
  if (image_) {
    try {
      image_->breakpoints().restore_into(ProcessMemory::open(tid));
      what = "bytes removed, detached";
    } catch (const std::exception&) {
      // Gone already: nothing to restore.
    }
  }
  log_.note(tid, "%s child: %s", kind_name(kind), what);
  // A vfork child with a memory of its own keeps nobody of ours waiting.
  release_vfork_parent(tid);
  if (detach(tid) && on_fork_released_) on_fork_released_(tid);
}

void ReportHandler::on_exec() {
  // The image is replaced: our int3 bytes and the scratch area went with it,
  // and the database no longer describes the process. Only the leader's thread
  // id survives an exec.
  // A guest keeps the old memory for itself, our int3 bytes in it: they go.
  for (auto& [tid, thread] : threads_) {
    if (!thread.guest || !image_) continue;
    try {
      image_->breakpoints().restore_into(ProcessMemory::open(tid));
    } catch (const std::exception&) {
      // Gone: its end comes as usual.
    }
  }
  image_.reset();
  signal_stops_.reset();
  std::vector<pid_t> gone;
  for (const auto& [tid, thread] : threads_) {
    if (!thread.guest) gone.push_back(tid);
  }
  for (pid_t tid : gone) threads_.erase(tid);
  const pid_t leader = threads_.pid();
  TracedThread& thread = threads_.add(leader);
  if (suspending_ && interrupt(leader)) thread.interrupting = true;
}

std::optional<DebugEvent> ReportHandler::on_thread_end(pid_t tid, WaitStatus status) {
  if (tid == threads_.pid()) {
    DebugEvent event{DebugEvent::Kind::exited, 0, 0, status.end_code(), status.fatal_sig()};
    log_.note(tid, "ended (%d): the process has ended", event.exit_code);
    return event;
  }
  TracedThread& thread = *threads_.find(tid);
  if (thread.step && image_) image_->breakpoints().lower(thread.step->at);
  const bool guest = thread.guest;
  threads_.erase(tid);
  signal_stops_.forget_thread(tid);
  if (guest) {
    release_vfork_parent(tid);
    patches_for_guests();
  } else if (image_ && image_->recording()) {
    image_->recording()->forget_thread(tid);
  }
  log_.note(tid, guest ? "ended (a task that shared our memory)" : "ended");
  return suspension_complete();
}

void ReportHandler::patches_for_guests() {
  if (!image_) return;
  BreakpointTable& table = image_->breakpoints();
  if (table.patch_count() == 0) return;
  // They jump again only once every thread is stopped outside them (see
  // PtraceDebugger::restore_patches).
  if (!table.patches_on() || !threads_.has_guests()) return;
  table.set_patches_on(false);
  log_.note(threads_.pid(), "a task shares our memory: %zu patches trap meanwhile",
            table.patch_count());
}

std::optional<DebugEvent> ReportHandler::suspension_complete() {
  if (!suspending_) return std::nullopt;
  for (const auto& [tid, thread] : threads_) {
    if (thread.interrupting) return std::nullopt;
  }
  suspending_ = false;
  return DebugEvent{DebugEvent::Kind::suspended};
}

bool ReportHandler::begin_suspension() {
  const pid_t pid = threads_.pid();
  bool waiting = false;
  for (auto& [tid, thread] : threads_) {
    // A leader that ended before its threads never stops again; a vfork
    // parent stays stopped until its child is done.
    if (!thread.held() && !thread.interrupting && thread.state() != ThreadState::vfork_waiting &&
        !(tid == pid && is_zombie(pid, tid)) && interrupt(tid)) {
      thread.interrupting = true;
    }
    waiting = waiting || thread.interrupting;
  }
  suspending_ = suspending_ || waiting;
  return waiting;
}

bool ReportHandler::awaiting_interrupts() const {
  if (!suspending_) return false;
  for (const auto& [tid, thread] : threads_) {
    if (thread.interrupting) return true;
  }
  return false;
}

void ReportHandler::interrupt_again() {
  for (const auto& [tid, thread] : threads_) {
    if (thread.interrupting && interrupt(tid)) {
      log_.note(tid, "its interrupt stop is late: interrupted again");
    }
  }
}

void ReportHandler::reset() {
  new_tasks_.clear();
  vfork_parents_.clear();
  suspending_ = false;
}

}  // namespace brenk
