// The tasks that run in the traced process's memory and the state each one
// is in: the process's threads, and its guests, processes of their own that
// share its memory (a vfork child, a CLONE_VM clone) until they exec or exit.
//
// A thread is in exactly one ThreadState. Two things are independent of it:
// a step in place over a lifted breakpoint (a stepping thread runs, stops,
// may be suspended or parked on the way, and its step ends at the stop that
// follows the instruction), and an interrupt stop it owes us (a thread
// interrupted for a suspension may stop at a breakpoint first, or be parked,
// before that stop comes). The transitions check what must hold and throw
// std::logic_error when it does not: a fault of the debugger, never of the
// program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "ptrace/ptrace_ops.hpp"
#include "ptrace/remote_address.hpp"

namespace brenk {

enum class ThreadState {
  running,        // let go: its next stop is still to come
  stopped,        // in a ptrace stop that nobody has let go of yet (or stepping alone, watched)
  at_breakpoint,  // held after reporting a hit, pc one past the int3, until resume()
  suspended,      // held for a suspension (or born during one) until resume()
  group_stopped,  // suspended in a job-control stop of the program's: stays in it on resume()
  parked,         // let go while every thread had to stay stopped: goes on when they are released
  vfork_waiting,  // stopped at its vfork event: goes on once its guest has exec'd or exited
};

const char* state_name(ThreadState state);

// How a parked thread is let go later.
struct Parked {
  Resume how;
  int sig;
};

// A step in place over the lifted breakpoint `at`, and the signals that
// arrived before the stepped instruction ran: delivered after it.
struct Step {
  RemoteAddress at;
  std::vector<int> deferred;
};

class TracedThread {
 public:
  ThreadState state() const { return state_; }
  // In a ptrace stop: anything but running.
  bool stopped() const { return state_ != ThreadState::running; }
  // Held by us until resume(): at a breakpoint, suspended or group-stopped.
  bool held() const;

  // The breakpoint it is held at (at_breakpoint only).
  RemoteAddress breakpoint() const;
  // How it goes on (parked only).
  const Parked& parked() const;

  // It reported a stop, whatever it was doing. Only an exec reports a stop of
  // a thread that was not running (the thread that exec'd takes over the
  // leader's id), and the exec replaces every thread's record.
  void stop() { state_ = ThreadState::stopped; }
  // stopped -> running.
  void let_go();
  // stopped -> at_breakpoint. A stepping thread is never held at another
  // breakpoint: its step ends at the instruction that follows.
  void hold_at_breakpoint(RemoteAddress at);
  // stopped -> suspended or group_stopped. It must owe no interrupt stop any
  // more: the one it owed, if any, is the stop that suspends it.
  void hold_suspended(bool group_stop);
  // held -> stopped: resume() decides where it goes on.
  void unhold();
  // stopped -> parked.
  void park(Parked how);
  // parked -> stopped: answers how it was to go on.
  Parked unpark();
  // stopped -> vfork_waiting: its vfork child runs in our memory, while the
  // kernel would keep it waiting in the vfork call, where it cannot stop for
  // us. It must owe no interrupt stop.
  void wait_for_vfork();
  // vfork_waiting -> stopped: its vfork child has exec'd or exited.
  void end_vfork_wait();

  // Stepping in place over a lifted breakpoint.
  std::optional<Step> step;
  // A PTRACE_INTERRUPT was sent to it for a suspension, its stop not seen yet.
  bool interrupting = false;
  // A process of its own that shares our memory (a vfork child, a CLONE_VM
  // clone): traced until it execs or exits; its hits are passed, not reported.
  bool guest = false;

 private:
  void require(bool condition, const char* what) const;

  ThreadState state_ = ThreadState::stopped;
  RemoteAddress breakpoint_{};
  Parked parked_{Resume::cont, 0};
};

// The traced tasks of one process's memory, by thread id. A task is added
// stopped: at its first stop, or seized and then let go.
class ThreadTable {
 public:
  using Map = std::unordered_map<pid_t, TracedThread>;

  // The process whose threads these are (its leader's thread id), or -1.
  pid_t pid() const { return pid_; }
  // Takes up the process `pid`, with no thread yet.
  void set_process(pid_t pid);
  // No process any more.
  void reset();

  // The thread `tid`, added in state `stopped` when it is not there yet.
  TracedThread& add(pid_t tid) { return threads_[tid]; }
  TracedThread* find(pid_t tid);
  // Throws std::out_of_range when `tid` is not there.
  TracedThread& at(pid_t tid) { return threads_.at(tid); }
  void erase(pid_t tid) { threads_.erase(tid); }
  // Drops every thread; the process stays (an exec).
  void clear() { threads_.clear(); }

  // Every task, guests included: what may run through our breakpoints.
  std::size_t size() const { return threads_.size(); }
  // There are guests.
  bool has_guests() const;
  Map::iterator begin() { return threads_.begin(); }
  Map::iterator end() { return threads_.end(); }
  Map::const_iterator begin() const { return threads_.begin(); }
  Map::const_iterator end() const { return threads_.end(); }

  // The ids of the threads in `state`.
  std::vector<pid_t> in_state(ThreadState state) const;
  // The ids of the held threads.
  std::vector<pid_t> held() const;

 private:
  pid_t pid_ = -1;
  Map threads_;
};

}  // namespace brenk
