// Starting a program to be traced: a child that waits for a go-ahead before it
// execs, so the debugger can attach first, and that reports a failed exec back.
//
// The child waits in a read, not in a stop of its own: a job-control stop
// (raise(SIGSTOP)) that happened before the debugger attached would leave the
// process marked as group-stopped after it was let go, and every later
// PTRACE_INTERRUPT would then report SIGSTOP, like a real job-control stop.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace brenk {

struct LaunchedChild {
  pid_t pid;
  // The reading end of a close-on-exec pipe: at end of file without data once
  // the exec succeeded; a failure record when the child could not exec.
  UniqueFd failure_pipe;
  // The writing end of the pipe the child waits on; see let_exec.
  UniqueFd go_pipe;
};

// Forks a child that changes to `dir` (unless empty), waits for let_exec, then
// execs `path` with `argv` (argv[0] included). It inherits the standard input,
// output and error, with no signal blocked. Throws std::system_error when the
// fork fails.
LaunchedChild launch_waiting(const std::string& path, const std::vector<std::string>& argv,
                             const std::string& dir);

// Lets the child go on to its exec. Closing the pipe without this makes it exit.
void let_exec(LaunchedChild& launched);

// Why a child did not exec.
struct LaunchFailure {
  std::string message;  // a sentence naming the path or directory and the reason
  int exec_error = 0;   // the errno of a failed execv; 0 when it failed before
};

// Why the child of `launched` did not exec, read from its pipe once it has
// ended; nullopt when the child reported nothing.
std::optional<LaunchFailure> launch_failure(const LaunchedChild& launched, const std::string& path,
                                            const std::string& dir);

}  // namespace brenk
