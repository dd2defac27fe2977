// New tasks of the traced process: a new thread, or a child, is announced by
// its creator's clone, fork or vfork event and makes a first stop of its own;
// waitpid reports the two in either order. A task is taken in once both are seen.
#pragma once

#include <sys/types.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace brenk {

// What a new task is, as its creator's event tells.
enum class TaskKind { thread_or_clone, fork, vfork };

// The kind that the PTRACE_EVENT_CLONE, _FORK or _VFORK `event` announces.
TaskKind task_kind_of(int event);
const char* kind_name(TaskKind kind);

class NewTasks {
 public:
  // The creator's event announced `child`. True when its first stop was seen
  // already: take it in now. Otherwise it is expected.
  bool announced(pid_t child, TaskKind kind);
  // The first stop of `tid`, a task we do not know. Its kind when its
  // creator's event came first: take it in now. Otherwise it waits, unclaimed.
  std::optional<TaskKind> first_stop(pid_t tid);
  // An unknown task ended (a thread gone with an exec, or a task let go).
  void ended(pid_t tid);

  // Tasks announced whose first stop has not come yet.
  bool expecting() const { return !expected_.empty(); }
  bool is_expected(pid_t tid) const { return expected_.count(tid) > 0; }
  // Tasks stopped whose creator's event never came.
  const std::unordered_set<pid_t>& unclaimed() const { return unclaimed_; }
  void clear();

 private:
  std::unordered_set<pid_t> unclaimed_;
  std::unordered_map<pid_t, TaskKind> expected_;
};

}  // namespace brenk
