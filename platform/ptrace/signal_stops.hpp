// The signals that stop a thread: our breakpoints' traps, the end of a step in
// place, and the program's own signals, passed on as they came; and the way a
// thread held at one of our breakpoints goes on past it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>
#include <vector>

#include "kernel/debugger.hpp"
#include "ptrace/armed_image.hpp"
#include "ptrace/decision_log.hpp"
#include "ptrace/new_tasks.hpp"
#include "ptrace/remote_address.hpp"
#include "ptrace/thread_stopper.hpp"
#include "ptrace/thread_table.hpp"
#include "ptrace/trap_action_keeper.hpp"

namespace brenk {

class SignalStops {
 public:
  // Serves the threads of `threads`, letting them go through `stopper`, at the
  // breakpoints of `image` (absent after an exec); `births` tells the tasks
  // announced but not seen yet. `out_of_line`: pass breakpoints out of line
  // where they can be.
  SignalStops(ThreadTable& threads, const NewTasks& births, ThreadStopper& stopper,
              std::optional<ArmedImage>& image, const DecisionLog& log, bool out_of_line)
      : threads_(threads),
        births_(births),
        stopper_(stopper),
        image_(image),
        log_(log),
        out_of_line_(out_of_line) {}
  SignalStops(const SignalStops&) = delete;
  SignalStops& operator=(const SignalStops&) = delete;

  // The stopped thread `tid` is about to get `sig`. A trap at one of our
  // breakpoints holds it there (pc one past the int3) and answers the hit to
  // report; a guest's trap is passed at once and not reported (held, and
  // listed for take_guests_to_step, when it must step alone). Any other stop
  // lets it go on, the signal delivered or, while it steps in place, held
  // back until the step is done.
  std::optional<DebugEvent> on_signal(pid_t tid, TracedThread& thread, int sig);

  // Lets the stopped thread `tid`, held until now at the breakpoint `at`, go on
  // past it: into the displaced instruction's copy, or over it in place. False
  // when it must step over it in place while every other thread stays stopped;
  // that is left to the caller. A step in place goes without stopping the
  // others only when there are none: no other task in the table, and none
  // announced whose first stop is still to come (let go during the step, it
  // would run through the lifted breakpoint unseen). The one exception is a
  // system call instruction (see the debugger's header).
  bool pass_breakpoint(pid_t tid, TracedThread& thread, RemoteAddress at);

  // Ends the stopped thread's step in place: lowers the breakpoint and lets it
  // go with `sig` (0: the first signal held back; the others are sent again).
  void finish_step(pid_t tid, TracedThread& thread, int sig);

  // The guests held at a breakpoint that they must step over in place, every
  // other thread stopped (see pass_breakpoint); the list is emptied. The
  // caller checks that each one is still held so.
  std::vector<pid_t> take_guests_to_step() { return std::exchange(guests_to_step_, {}); }

  void forget_thread(pid_t tid) { trap_keeper_.forget_thread(tid); }
  // The image is gone (an exec), or the process.
  // (A guest to step stays listed: it may outlive an exec of the program.)
  void reset() { trap_keeper_.reset(); }

 private:
  bool defers_signal(pid_t tid, const TracedThread& thread, int sig);
  // Passes a SIGTRAP of the program's own to the thread stopped with it,
  // keeping the action that will handle it.
  void deliver_own_trap(pid_t tid, TracedThread& thread);
  std::optional<RemoteCallSite> call_site() const;
  unsigned long long logged(RemoteAddress at) const { return log_address(image_, at); }

  ThreadTable& threads_;
  const NewTasks& births_;
  ThreadStopper& stopper_;
  std::optional<ArmedImage>& image_;
  const DecisionLog& log_;
  const bool out_of_line_;
  TrapActionKeeper trap_keeper_;
  std::vector<pid_t> guests_to_step_;
};

}  // namespace brenk
