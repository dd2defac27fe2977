// Stopping every thread of the process: for a step in place that no other
// thread may run past, and before letting go of an attached process.
//
// While every thread must stay stopped ("the world is stopped"), a thread the
// debugger lets go is parked instead, with the way it was to go on; releasing
// the world lets every parked thread go that way.
#pragma once

#include <sys/types.h>

#include <functional>

#include "ptrace/ptrace_ops.hpp"
#include "ptrace/thread_table.hpp"
#include "ptrace/wait_status.hpp"

namespace brenk {

class NewTasks;

class ThreadStopper {
 public:
  explicit ThreadStopper(ThreadTable& threads) : threads_(threads) {}
  ThreadStopper(const ThreadStopper&) = delete;
  ThreadStopper& operator=(const ThreadStopper&) = delete;

  // Takes in a report of a thread while the stopper waits, as the debugger
  // takes in any report. False when the process has ended meanwhile.
  using TakeIn = std::function<bool(pid_t tid, WaitStatus status)>;

  enum class Outcome {
    stopped,  // every thread but the one excepted is stopped
    ended,    // the process ended meanwhile (take_in said so)
    lost,     // nothing is left to wait for: the process was reaped behind our back
  };

  bool world_stopped() const { return world_stopped_; }

  // Lets the stopped thread `tid` go: at once, or parked while the world is stopped.
  void let_go(pid_t tid, TracedThread& thread, Resume how, int sig = 0);
  // Lets a thread go on after a stop of its own: on with its step in place if
  // it is stepping, else on until its next stop.
  void keep_going(pid_t tid, TracedThread& thread, int sig = 0);

  // Stops the world: interrupts every running thread but `except` (and the
  // leader when it has ended before its threads: it never stops again), then
  // waits until they and the new tasks `births` expects have stopped, giving
  // every report to `take_in`. The world stays stopped whatever the outcome.
  Outcome stop_all_but(pid_t except, const NewTasks& births, const TakeIn& take_in);

  // With the world stopped: lets each parked thread that has a SIGTRAP pending
  // take it, and gives the stop it makes to `take_in`. A thread can stop for an
  // interrupt just after our int3 and before the trap's signal: let go so, the
  // signal would kill the program. Threads in a job-control stop stay there.
  // False when the process ended meanwhile.
  bool take_pending_traps(const TakeIn& take_in);

  // Releases the world: every parked thread goes on as it was to.
  void release_parked();

  // The process is gone.
  void reset() { world_stopped_ = false; }

 private:
  ThreadTable& threads_;
  bool world_stopped_ = false;
};

}  // namespace brenk
