/*
 * Moves each traced task's record between its states and looks tasks up by thread id. The
 * transitions change only the record: callers make the ptrace calls that go with them, as
 * ThreadStopper does when it calls let_go() just before resume_thread(). Holds, parking and the
 * vfork wait start from `stopped` and lead back to it, so a held or parked thread must return
 * there before it can run.
 */
#include "ptrace/thread_table.hpp"

#include <stdexcept>
#include <string>

namespace brenk {

const char* state_name(ThreadState state) {
  switch (state) {
    case ThreadState::running:
      return "running";
    case ThreadState::stopped:
      return "stopped";
    case ThreadState::at_breakpoint:
      return "at a breakpoint";
    case ThreadState::suspended:
      return "suspended";
    case ThreadState::group_stopped:
      return "group-stopped";
    case ThreadState::parked:
      return "parked";
    case ThreadState::vfork_waiting:
      return "waiting for its vfork child";
  }
  return "?";
}

bool TracedThread::held() const {
  return state_ == ThreadState::at_breakpoint || state_ == ThreadState::suspended ||
         state_ == ThreadState::group_stopped;
}

// Callers check before they change anything, so a transition that throws leaves the record as it
// was.
void TracedThread::require(bool condition, const char* what) const {
  if (!condition) {
    throw std::logic_error(std::string("traced thread ") + state_name(state_) + ": " + what);
  }
}

// The address outlives unhold(); the state check keeps a stale one from being read.
RemoteAddress TracedThread::breakpoint() const {
  require(state_ == ThreadState::at_breakpoint, "not at a breakpoint");
  return breakpoint_;
}

const Parked& TracedThread::parked() const {
  require(state_ == ThreadState::parked, "not parked");
  return parked_;
}

void TracedThread::let_go() {
  require(state_ == ThreadState::stopped, "let go while not stopped");
  state_ = ThreadState::running;
}

void TracedThread::hold_at_breakpoint(RemoteAddress at) {
  require(state_ == ThreadState::stopped, "held while not stopped");
  require(!step, "held at a breakpoint while stepping over another");
  state_ = ThreadState::at_breakpoint;
  breakpoint_ = at;
}

void TracedThread::hold_suspended(bool group_stop) {
  require(state_ == ThreadState::stopped, "suspended while not stopped");
  // The flag is not cleared here: the caller must do so once the owed stop has come.
  require(!interrupting, "suspended while its interrupt stop is still to come");
  state_ = group_stop ? ThreadState::group_stopped : ThreadState::suspended;
}

void TracedThread::unhold() {
  require(held(), "not held");
  state_ = ThreadState::stopped;
}

void TracedThread::park(Parked how) {
  require(state_ == ThreadState::stopped, "parked while not stopped");
  state_ = ThreadState::parked;
  parked_ = how;
}

// Leaves the thread stopped, not running: a thread parked with {single_step, 0} gets that pair
// back, and the caller still has to let it go with it.
Parked TracedThread::unpark() {
  require(state_ == ThreadState::parked, "not parked");
  state_ = ThreadState::stopped;
  return parked_;
}

void TracedThread::wait_for_vfork() {
  require(state_ == ThreadState::stopped, "waits for its vfork child while not stopped");
  require(!interrupting, "waits for its vfork child while its interrupt stop is still to come");
  state_ = ThreadState::vfork_waiting;
}

void TracedThread::end_vfork_wait() {
  require(state_ == ThreadState::vfork_waiting, "not waiting for a vfork child");
  state_ = ThreadState::stopped;
}

void ThreadTable::set_process(pid_t pid) {
  pid_ = pid;
  threads_.clear();
}

void ThreadTable::reset() {
  pid_ = -1;
  threads_.clear();
}

// Null for an unknown id. The pointer survives the adding of other tasks, but not the erasing of
// this one or a clear.
TracedThread* ThreadTable::find(pid_t tid) {
  auto it = threads_.find(tid);
  return it == threads_.end() ? nullptr : &it->second;
}

bool ThreadTable::has_guests() const {
  for (const auto& [tid, thread] : threads_) {
    if (thread.guest) return true;
  }
  return false;
}

// A copy of the ids, in no particular order, so that the caller can change states while walking
// it, as release_parked() does.
std::vector<pid_t> ThreadTable::in_state(ThreadState state) const {
  std::vector<pid_t> tids;
  for (const auto& [tid, thread] : threads_) {
    if (thread.state() == state) tids.push_back(tid);
  }
  return tids;
}

// Parked and vfork-waiting threads are left out, though they are stopped too.
std::vector<pid_t> ThreadTable::held() const {
  std::vector<pid_t> tids;
  for (const auto& [tid, thread] : threads_) {
    if (thread.held()) tids.push_back(tid);
  }
  return tids;
}

}  // namespace brenk
