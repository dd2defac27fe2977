/*
 * Pairs the two reports of a new task by its tid: whichever comes first is stored, and the second
 * removes it and tells the caller to go on. A tid is therefore never in both containers at once.
 */
#include "ptrace/new_tasks.hpp"

#include <sys/ptrace.h>

namespace brenk {

TaskKind task_kind_of(int event) {
  // Any event other than fork and vfork counts as a thread or clone.
  return event == PTRACE_EVENT_FORK    ? TaskKind::fork
         : event == PTRACE_EVENT_VFORK ? TaskKind::vfork
                                       : TaskKind::thread_or_clone;
}

const char* kind_name(TaskKind kind) {
  switch (kind) {
    case TaskKind::thread_or_clone:
      return "clone";
    case TaskKind::fork:
      return "fork";
    case TaskKind::vfork:
      return "vfork";
  }
  return "?";
}

bool NewTasks::announced(pid_t child, TaskKind kind) {
  if (unclaimed_.erase(child) > 0) return true;
  expected_[child] = kind;
  return false;
}

std::optional<TaskKind> NewTasks::first_stop(pid_t tid) {
  auto it = expected_.find(tid);
  if (it == expected_.end()) {
    unclaimed_.insert(tid);
    return std::nullopt;
  }
  TaskKind kind = it->second;
  expected_.erase(it);
  return kind;
}

void NewTasks::ended(pid_t tid) {
  unclaimed_.erase(tid);
  expected_.erase(tid);
}

void NewTasks::clear() {
  unclaimed_.clear();
  expected_.clear();
}

}  // namespace brenk
