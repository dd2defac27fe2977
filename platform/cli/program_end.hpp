// How the profiled program ended, and what the host makes of it: its exit
// status and the line it prints about it.
#pragma once

#include <optional>
#include <string>

#include "kernel/debugger.hpp"

namespace brenk {

struct ProgramEnd {
  enum class How {
    exited,       // it exited by itself with `code`
    killed,       // signal `signal` killed it
    interrupted,  // the host's interrupt (signal `signal`) stopped a program it started
    detached,     // the host let go of an attached program, which runs on
  };
  How how = How::exited;
  int code = 0;
  int signal = 0;

  // The end of a process from the debugger's `exited` event. `interrupt` is
  // the signal that interrupted the host, if one did; `attached` whether the
  // host attached to the program rather than started it.
  static ProgramEnd from_event(const DebugEvent& event, std::optional<int> interrupt,
                               bool attached);

  // The host's exit status: the program's status, 128 + the signal that ended
  // it, 0 after a detach.
  int exit_status() const;

  // The line for standard error ("gzip was killed by signal 11 (Segmentation
  // fault)"), or empty when the program exited with 0.
  std::string describe(const std::string& name, int pid) const;
};

}  // namespace brenk
