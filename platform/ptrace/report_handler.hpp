// What waitpid reports about the tasks of the traced process, taken in: each
// stop handed on to where it belongs (signals to SignalStops, stop traps and
// ptrace events here), new tasks taken in once both their creator's event and
// their first stop are seen, threads' ends, an exec, and a suspension that
// completes.
//
// A child that shares our memory (a vfork child, a CLONE_VM clone) is a guest:
// traced like a thread until it execs (then detached) or exits. A vfork
// parent stays stopped at its vfork event meanwhile: in the kernel's vfork
// wait it could not stop for us, and no thread may be left unstoppable. While
// a guest lives, patched breakpoints trap (see BreakpointTable): a guest runs
// under its creator's thread pointer, so its recorded hits could not be told
// apart, and a guest's hits are not reported.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <unordered_map>

#include "kernel/debugger.hpp"
#include "ptrace/armed_image.hpp"
#include "ptrace/decision_log.hpp"
#include "ptrace/new_tasks.hpp"
#include "ptrace/signal_stops.hpp"
#include "ptrace/thread_stopper.hpp"
#include "ptrace/thread_table.hpp"
#include "ptrace/wait_status.hpp"

namespace brenk {

class ReportHandler {
 public:
  // `on_fork_released` (may be empty) is called with each forked child let go.
  ReportHandler(ThreadTable& threads, NewTasks& new_tasks, ThreadStopper& stopper,
                SignalStops& signal_stops, std::optional<ArmedImage>& image, const DecisionLog& log,
                const std::function<void(pid_t)>& on_fork_released)
      : threads_(threads),
        new_tasks_(new_tasks),
        stopper_(stopper),
        signal_stops_(signal_stops),
        image_(image),
        log_(log),
        on_fork_released_(on_fork_released) {}
  ReportHandler(const ReportHandler&) = delete;
  ReportHandler& operator=(const ReportHandler&) = delete;

  // Takes in what waitpid reported about `tid`. Answers the event to report:
  // a hit, a completed suspension, or the end of the process (the leader's
  // end), after which the caller forgets the process.
  std::optional<DebugEvent> handle(pid_t tid, WaitStatus status);

  // A clone, fork or vfork `event` of `tid`: the new task is taken in once both
  // the event and its first stop are seen.
  void note_new_task(pid_t tid, int event);

  // Interrupts every thread that is neither held nor interrupted already. True
  // when one is to stop: the suspension completes with the last such stop.
  // False when every thread is stopped already: the process is suspended.
  bool begin_suspension();
  // Whether a suspension is under way and some thread's interrupt stop is
  // still to come.
  bool awaiting_interrupts() const;
  // Interrupts again every thread whose interrupt stop is still to come. Any
  // ptrace stop a thread enters takes a pending interrupt with it, so a stop
  // met on its way (one passed on without serving as its interrupt stop) can
  // leave it running with no interrupt stop to come; a second interrupt then
  // stops it. An extra interrupt stop that comes after all is one of those
  // that run on.
  void interrupt_again();

  // The guest `tid` leaves our memory (an exec, its end, or being let go): a
  // vfork parent waiting for it goes on (or is held, while a suspension is
  // under way). No effect for other tasks.
  void release_vfork_parent(pid_t tid);
  // The process is gone.
  void reset();
  // Patches trap while a guest lives: a guest's hits would be recorded under
  // its creator's thread pointer.
  void patches_for_guests();

 private:
  std::optional<DebugEvent> on_stop_trap(pid_t tid, TracedThread& thread, WaitStatus status);
  std::optional<DebugEvent> on_ptrace_event(pid_t tid, TracedThread& thread, int event);
  // The guest `tid` exec'd: it runs another program, untraced from now on.
  std::optional<DebugEvent> on_guest_exec(pid_t tid, TracedThread& thread);
  std::optional<DebugEvent> on_thread_end(pid_t tid, WaitStatus status);
  void on_new_task(pid_t tid, TaskKind kind);
  void on_exec();
  std::optional<DebugEvent> suspension_complete();

  ThreadTable& threads_;
  NewTasks& new_tasks_;
  ThreadStopper& stopper_;
  SignalStops& signal_stops_;
  std::optional<ArmedImage>& image_;
  const DecisionLog& log_;
  const std::function<void(pid_t)>& on_fork_released_;
  // The vfork children that share our memory, and the thread waiting for each.
  std::unordered_map<pid_t, pid_t> vfork_parents_;
  // A suspension is under way: threads owe us their interrupt stops.
  bool suspending_ = false;
};

}  // namespace brenk
