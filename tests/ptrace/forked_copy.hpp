// A forked copy of the test process that waits until it is killed: its
// memory holds the same data at the same addresses, for tests that patch
// another process's memory.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ptrace/process_memory.hpp"

namespace brenk::testing {

class ForkedCopy {
 public:
  ForkedCopy() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~ForkedCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForkedCopy(const ForkedCopy&) = delete;
  ForkedCopy& operator=(const ForkedCopy&) = delete;

  pid_t pid() const { return pid_; }
  ProcessMemory memory() const { return ProcessMemory::open(pid_); }

 private:
  pid_t pid_;
};

}  // namespace brenk::testing
