// Waiting for a traced thread's next stop without a blocking waitpid: while
// hits are recorded inside the program the debugger also watches the ring, so
// it naps between looks. The kernel sends the tracer SIGCHLD at each stop of
// a tracee; held blocked in this thread, that signal ends a nap at once, so a
// trap does not wait out the rest of the nap.
#pragma once

#include <signal.h>

#include <chrono>

namespace brenk {

class ChildStopSignal {
 public:
  // Blocks SIGCHLD in the calling thread (children launched later clear their
  // mask before they exec).
  ChildStopSignal();
  // Puts the thread's signal mask back.
  ~ChildStopSignal();
  ChildStopSignal(const ChildStopSignal&) = delete;
  ChildStopSignal& operator=(const ChildStopSignal&) = delete;

  // Sleeps up to `most`, less when SIGCHLD comes (or came since the last
  // nap) or another signal interrupts.
  void nap(std::chrono::steady_clock::duration most) const;

 private:
  sigset_t chld_{};
  sigset_t before_{};
};

}  // namespace brenk
