/*
 * Starts a child that is held before its exec until the parent sends a byte, and reports back why
 * an exec did not happen. Two close-on-exec pipes join the sides: one carries the go-ahead to the
 * child, the other a failure record to the parent. launch_waiting comes first, then let_exec, then
 * launch_failure, whose read blocks until the child execs, fails or exits.
 */
#include "ptrace/child_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace brenk {

namespace {

// What the child writes to its pipe when it cannot go on.
struct FailureRecord {
  enum Stage : int { change_directory = 1, exec = 2 };
  int stage;
  int error;
};

// errno is copied into the record before the write, which could change it.
[[noreturn]] void fail_in_child(int pipe_fd, FailureRecord::Stage stage) {
  FailureRecord record{stage, errno};
  // Nothing to do about a failed write here: the exit status still tells.
  [[maybe_unused]] ssize_t n = ::write(pipe_fd, &record, sizeof record);
  ::_exit(127);
}

}  // namespace

LaunchedChild launch_waiting(const std::string& path, const std::vector<std::string>& argv,
                             const std::string& dir) {
  // Everything the child needs is prepared before the fork: after it, the child
  // only makes async-signal-safe calls.
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which outlive the execv in the child's copy of
  // memory.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  // Each end gets its owner at once, so a throw from the second pipe2 or from fork closes what is
  // already open.
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  UniqueFd go_read(fds[0]);
  UniqueFd go_write(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(go_write.get());
    // The directory is changed before the wait, so this failure is recorded even if no go-ahead
    // comes.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      fail_in_child(write_end.get(), FailureRecord::change_directory);
    }
    char go = 0;
    ssize_t n;
    do {
      n = ::read(go_read.get(), &go, 1);
    } while (n < 0 && errno == EINTR);
    // End of file gives 0 here, which needs the child's own copy of the writing end closed, as
    // done above.
    if (n != 1) ::_exit(127);  // the debugger gave up on it
    ::execv(path.c_str(), args.data());
    fail_in_child(write_end.get(), FailureRecord::exec);
  }
  return LaunchedChild{pid, std::move(read_end), std::move(go_write)};
}

void let_exec(LaunchedChild& launched) {
  const char go = 1;
  ssize_t n;
  do {
    n = ::write(launched.go_pipe.get(), &go, 1);
  } while (n < 0 && errno == EINTR);
  launched.go_pipe.reset();
}

std::optional<LaunchFailure> launch_failure(const LaunchedChild& launched, const std::string& path,
                                            const std::string& dir) {
  FailureRecord record{};
  ssize_t n;
  do {
    n = ::read(launched.failure_pipe.get(), &record, sizeof record);
  } while (n < 0 && errno == EINTR);
  // A successful exec closes the pipe and gives 0 bytes; only a whole record counts as a failure.
  if (n != static_cast<ssize_t>(sizeof record)) return std::nullopt;
  std::string reason = std::strerror(record.error);
  if (record.stage == FailureRecord::change_directory) {
    return LaunchFailure{"cannot change to directory " + dir + ": " + reason, 0};
  }
  return LaunchFailure{"cannot execute " + path + ": " + reason, record.error};
}

}  // namespace brenk
