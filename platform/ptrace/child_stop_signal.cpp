/*
 * Keeps SIGCHLD blocked for the object's lifetime, so that one arriving between naps stays pending
 * and cuts the next short.
 */
#include "ptrace/child_stop_signal.hpp"

#include <pthread.h>

#include <ctime>

namespace brenk {

ChildStopSignal::ChildStopSignal() {
  sigemptyset(&chld_);
  sigaddset(&chld_, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld_, &before_);
}

ChildStopSignal::~ChildStopSignal() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void ChildStopSignal::nap(std::chrono::steady_clock::duration most) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(most).count();
  if (ns <= 0) return;
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // Takes the pending SIGCHLD off; a `most` of 1.5 s waits 1 s and 500000000 ns.
  sigtimedwait(&chld_, nullptr, &timeout);
}

}  // namespace brenk
