#include "ptrace/report_handler.hpp"

#include <signal.h>

#include <exception>

#include "ptrace/process_threads.hpp"
#include "ptrace/ptrace_ops.hpp"

namespace brenk {

std::optional<DebugEvent> ReportHandler::handle(pid_t tid, WaitStatus status) {
  const bool ended =
      status.type() == WaitStatus::Type::exited || status.type() == WaitStatus::Type::killed;
  TracedThread* thread = threads_.find(tid);
  if (!thread) {
    if (ended) {
      // A thread gone with an exec, or a task let go.
      log_.note(tid, "ended: not ours (let go, or gone with an exec)");
      new_tasks_.ended(tid);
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
      on_ptrace_event(tid, *thread, status.ptrace_event());
      return std::nullopt;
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

void ReportHandler::on_ptrace_event(pid_t tid, TracedThread& thread, int event) {
  switch (event) {
    case PTRACE_EVENT_EXEC: {
      // Reported by the leader's thread id, whichever thread exec'd.
      const pid_t leader = threads_.pid();
      log_.note(leader, "exec: the breakpoints went with the old image, runs on without them");
      on_exec();
      stopper_.let_go(leader, threads_.at(leader), Resume::cont);
      return;
    }
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
      note_new_task(tid, event);
      stopper_.keep_going(tid, thread);
      return;
    default:
      log_.note(tid, "event %d: runs on", event);
      stopper_.keep_going(tid, thread);
      return;
  }
}

void ReportHandler::note_new_task(pid_t tid, int event) {
  auto child = static_cast<pid_t>(event_message(tid));
  TaskKind kind = task_kind_of(event);
  log_.note(tid, "%s event: new task %d", kind_name(kind), static_cast<int>(child));
  if (new_tasks_.announced(child, kind)) on_new_task(child, kind);
}

void ReportHandler::on_new_task(pid_t tid, TaskKind kind) {
  const pid_t pid = threads_.pid();
  if (kind == TaskKind::thread_or_clone && is_thread_of(pid, tid)) {
    TracedThread& thread = threads_.add(tid);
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
  // Another process. A forked copy of our memory gets the original bytes back;
  // one that shares our memory (vfork) must not be touched.
  bool shared =
      kind == TaskKind::vfork || (kind == TaskKind::thread_or_clone && shares_memory(pid, tid));
  const char* what = shared ? "shares our memory, detached untouched" : "detached";
  if (!shared && image_) {
    try {
      image_->breakpoints().restore_into(ProcessMemory::open(tid));
      what = "bytes removed, detached";
    } catch (const std::exception&) {
      // Gone already: nothing to restore.
    }
  }
  log_.note(tid, "%s child: %s", kind_name(kind), what);
  detach(tid);
}

void ReportHandler::on_exec() {
  // The image is replaced: our int3 bytes and the scratch area went with it,
  // and the database no longer describes the process. Only the leader's thread
  // id survives an exec.
  image_.reset();
  signal_stops_.reset();
  threads_.clear();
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
  threads_.erase(tid);
  signal_stops_.forget_thread(tid);
  log_.note(tid, "ended");
  return suspension_complete();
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
    // A leader that ended before its threads never stops again.
    if (!thread.held() && !thread.interrupting && !(tid == pid && is_zombie(pid, tid)) &&
        interrupt(tid)) {
      thread.interrupting = true;
    }
    waiting = waiting || thread.interrupting;
  }
  suspending_ = suspending_ || waiting;
  return waiting;
}

void ReportHandler::reset() {
  new_tasks_.clear();
  suspending_ = false;
}

}  // namespace brenk
