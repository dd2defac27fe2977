/*
 * Answers questions about threads from /proc and kcmp, and seizes all threads of a running
 * process. The queries keep no state and each looks at the system afresh, so an answer can be out
 * of date as soon as it is given. seize_every_thread() builds on them: it takes the leader, then
 * repeats list_threads() until a scan seizes nobody new, using tracer_of() to tell a thread that
 * is already ours from one that is refused.
 */
#include "ptrace/process_threads.hpp"

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ptrace/ptrace_ops.hpp"

namespace brenk {

namespace {

std::string proc_path(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The Yama security module's ptrace_scope, or -1 without Yama.
int ptrace_scope() {
  std::ifstream file("/proc/sys/kernel/yama/ptrace_scope");
  int scope = -1;
  if (!(file >> scope)) return -1;
  return scope;
}

std::string not_permitted(pid_t pid) {
  std::string why = "operation not permitted";
  // Asked first because a task has at most one tracer: while another holds it, changing
  // ptrace_scope would not help.
  if (pid_t tracer = tracer_of(pid); tracer > 0) {
    return why + " (it is traced by process " + std::to_string(tracer) + " already)";
  }
  switch (ptrace_scope()) {
    case 1:
      return why +
             " (/proc/sys/kernel/yama/ptrace_scope is 1: only its ancestors may trace it; run as "
             "root or set ptrace_scope to 0)";
    case 2:
      return why + " (/proc/sys/kernel/yama/ptrace_scope is 2: only root may trace it)";
    case 3:
      return why + " (/proc/sys/kernel/yama/ptrace_scope is 3: no process may be traced)";
    default:
      return why + " (it belongs to another user, or it may not be traced)";
  }
}

}  // namespace

std::vector<pid_t> list_threads(pid_t pid) {
  std::vector<pid_t> threads;
  std::error_code error;
  // The error_code overloads keep a process that ends during the scan from throwing; the ids read
  // so far are returned.
  for (std::filesystem::directory_iterator it(proc_path(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    pid_t tid = 0;
    auto [rest, fail] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (fail == std::errc() && rest == name.data() + name.size()) threads.push_back(tid);
  }
  std::sort(threads.begin(), threads.end());
  return threads;
}

bool is_zombie(pid_t pid, pid_t tid) {
  std::ifstream file(proc_path(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return true;  // gone altogether
  // The state follows the command name, which is in parentheses and may hold any character.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  // The state is two past the last parenthesis: in "7 (a) b) S 1" that one is at index 7, so the
  // state is the S at index 9.
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

bool takes_pending_signal(pid_t tid, int sig) {
  // /proc/TID is there for any thread, a guest's too.
  std::ifstream file(proc_path(tid) + "/status");
  unsigned long long pending = 0, blocked = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("SigPnd:", 0) == 0) pending = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  // Signal n is bit n - 1 of the hexadecimal masks, so SIGTRAP (5) is 0x10; `sig` must be at least
  // 1. If the status file cannot be opened, both masks stay 0 and the answer is false.
  unsigned long long bit = 1ULL << (sig - 1);
  return (pending & bit) && !(blocked & bit);
}

bool task_exists(pid_t tid) {
  // /proc/TID is there for any thread, though only leaders are listed.
  return ::access(proc_path(tid).c_str(), F_OK) == 0;
}

bool is_thread_of(pid_t pid, pid_t tid) {
  std::string path = proc_path(pid) + "/task/" + std::to_string(tid);
  return ::access(path.c_str(), F_OK) == 0;
}

bool shares_memory(pid_t a, pid_t b) {
  long order = ::syscall(SYS_kcmp, a, b, KCMP_VM, 0, 0);
  // kcmp gives 0 for the same address space and a positive number for different ones; a negative
  // result is its failure.
  return order == 0 || order < 0;
}

pid_t tracer_of(pid_t pid) {
  std::ifstream file(proc_path(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("TracerPid:", 0) == 0) {
      std::istringstream value(line.substr(10));
      pid_t tracer = 0;
      value >> tracer;
      return tracer;
    }
  }
  // An unreadable status file ends here too, so 0 does not prove that the process exists.
  return 0;
}

Seizure seize_every_thread(pid_t pid, unsigned options) {
  Seizure result;
  if (pid <= 0 || ::access(proc_path(pid).c_str(), F_OK) != 0) {
    result.error = "no such process";
    return result;
  }
  if (pid == ::getpid()) {
    result.error = "it is the debugger itself";
    return result;
  }
  // The leader first: when it cannot be seized, nothing is.
  if (int err = try_seize(pid, options); err != 0) {
    result.error = err == EPERM   ? not_permitted(pid)
                   : err == ESRCH ? "no such process"
                                  : std::strerror(err);
    // The thread list is still empty here, which tells attach() that there is nothing to detach.
    return result;
  }
  std::set<pid_t> seized{pid};
  result.threads.push_back(pid);
  // A thread may have started another after the directory was read but before it was seized, so
  // each success calls for one more scan. If scan one seizes 101 and scan two seizes 102, scan
  // three finds nobody new and ends the loop.
  for (bool fresh = true; fresh;) {
    fresh = false;
    for (pid_t tid : list_threads(pid)) {
      if (seized.count(tid)) continue;
      int err = try_seize(tid, options);
      if (err == 0) {
        seized.insert(tid);
        result.threads.push_back(tid);
        fresh = true;
      } else if (err == ESRCH) {
        continue;  // ended meanwhile
      } else if (err == EPERM && tracer_of(tid) == ::getpid()) {
        // Seizing a task that is already traced gives EPERM, hence the look at its tracer. It is
        // remembered so that later scans skip it, but does not set `fresh`.
        seized.insert(tid);  // taken along with its creator's clone
      } else {
        // The threads seized before this stay in the result, because the caller has to detach
        // them.
        result.error = "cannot trace thread " + std::to_string(tid) + ": " + std::strerror(err);
        return result;
      }
    }
  }
  return result;
}

}  // namespace brenk
