// Starting a program to be traced: a child that stops itself before it execs,
// so the debugger can attach first, and that reports a failed exec back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "unique_fd.hpp"

namespace brenk {

struct LaunchedChild {
  pid_t pid;
  // The reading end of a close-on-exec pipe: at end of file without data once
  // the exec succeeded; a failure record when the child could not exec.
  UniqueFd failure_pipe;
};

// Forks a child that changes to `dir` (unless empty), stops itself with
// SIGSTOP, then execs `path` with `argv` (argv[0] included). It inherits the
// standard input, output and error, with no signal blocked. Throws
// std::system_error when the fork fails.
LaunchedChild launch_stopped(const std::string& path, const std::vector<std::string>& argv,
                             const std::string& dir);

// Why the child of `launched` did not exec, read from its pipe once it has ended:
// a sentence naming the path or directory and the reason; empty when the
// child reported nothing.
std::string launch_failure(const LaunchedChild& launched, const std::string& path,
                           const std::string& dir);

}  // namespace brenk
