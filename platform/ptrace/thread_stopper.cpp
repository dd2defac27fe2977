#include "ptrace/thread_stopper.hpp"

#include <signal.h>

#include <vector>

#include "ptrace/new_tasks.hpp"
#include "ptrace/process_threads.hpp"

namespace brenk {

void ThreadStopper::let_go(pid_t tid, TracedThread& thread, Resume how, int sig) {
  if (world_stopped_) {
    thread.park(Parked{how, sig});
    return;
  }
  thread.let_go();
  resume_thread(tid, how, sig);
}

void ThreadStopper::keep_going(pid_t tid, TracedThread& thread, int sig) {
  let_go(tid, thread, thread.step ? Resume::single_step : Resume::cont, sig);
}

ThreadStopper::Outcome ThreadStopper::stop_all_but(pid_t except, const NewTasks& births,
                                                   const TakeIn& take_in) {
  const pid_t leader = threads_.pid();
  world_stopped_ = true;
  std::vector<pid_t> awaited;
  for (auto& [tid, thread] : threads_) {
    if (tid == except || thread.stopped()) continue;
    if (tid == leader && is_zombie(leader, tid)) continue;
    if (interrupt(tid)) awaited.push_back(tid);
  }
  for (;;) {
    // New tasks stop by themselves at birth; those announced must be seen.
    bool waiting = births.expecting();
    for (pid_t tid : awaited) {
      const TracedThread* thread = threads_.find(tid);
      waiting = waiting || (thread && !thread->stopped());
    }
    if (!waiting) return Outcome::stopped;
    WaitResult r = wait_for(-1);
    if (r.outcome == WaitResult::Outcome::interrupted) continue;
    if (r.outcome != WaitResult::Outcome::status) return Outcome::lost;
    // Whatever they report is taken in as usual: threads let go meanwhile stay parked.
    if (!take_in(r.tid, r.status)) return Outcome::ended;
  }
}

bool ThreadStopper::take_pending_traps(const TakeIn& take_in) {
  // Each round lets a thread take one signal; a few rounds reach any SIGTRAP.
  for (int round = 0; round < 8; ++round) {
    std::vector<pid_t> trapped;
    for (const auto& [tid, thread] : threads_) {
      // A step's own trap counts too.
      if (thread.state() == ThreadState::parked && thread.parked().how != Resume::listen &&
          takes_pending_signal(tid, SIGTRAP)) {
        trapped.push_back(tid);
      }
    }
    if (trapped.empty()) return true;
    for (pid_t tid : trapped) {
      TracedThread& thread = threads_.at(tid);
      Parked parked = thread.unpark();
      thread.let_go();
      resume_thread(tid, parked.how, parked.sig);
      // It stops again at once, with the pending signal, before any code of its own runs.
      WaitResult r = wait_for(tid);
      while (r.outcome == WaitResult::Outcome::interrupted) r = wait_for(tid);
      if (r.outcome != WaitResult::Outcome::status) return false;
      if (!take_in(tid, r.status)) return false;
    }
  }
  return true;
}

void ThreadStopper::release_parked() {
  world_stopped_ = false;
  for (pid_t tid : threads_.in_state(ThreadState::parked)) {
    TracedThread& thread = threads_.at(tid);
    Parked parked = thread.unpark();
    let_go(tid, thread, parked.how, parked.sig);
  }
}

}  // namespace brenk
