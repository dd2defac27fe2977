// The debugger backend interface: what the kernel asks of a debugger, and what
// a debugger reports back. The scripted debugger and the Linux (ptrace)
// debugger implement it; the kernel does not know which one it drives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_abi.hpp"

namespace brenk {

enum class ProcessState { none, suspended, running };

// What happened in the debugged process.
struct DebugEvent {
  enum class Kind {
    breakpoint,  // a thread stopped at one of the kernel's breakpoints
    suspended,   // the process stopped after request_suspend
    exited,      // the process exited or was killed; no process any more
    detached,    // the debugger let go of the process, which lives on
  };
  Kind kind;
  ea_t address = 0;   // breakpoint: the database address of the breakpoint
  thid_t thread = 0;  // breakpoint: the thread that reached it
  int exit_code = 0;  // exited: the exit status, or 128 + the signal that killed it
  int signal = 0;     // exited: the signal that killed it, 0 when it exited by itself
  // breakpoint: when the hit was recorded inside the program, in nanoseconds
  // of the real-time clock (CLOCK_REALTIME); while the kernel delivers such a
  // hit, its wall clock answers that time. 0: the thread is stopped at the
  // breakpoint now, and the clock answers the present.
  std::int64_t recorded_ns = 0;
};

class Debugger {
 public:
  virtual ~Debugger() = default;

  // The name shown in dbg->name.
  virtual const char* name() const = 0;

  // Starts `path` with the argument text `args` in directory `dir` (empty: the
  // current one), with `breakpoints` (database addresses) armed before the
  // program's first instruction runs. Returns false, with `error` set, when no
  // process could be started.
  virtual bool start(const std::string& path, const std::string& args, const std::string& dir,
                     const std::vector<ea_t>& breakpoints, std::string& error) = 0;

  // After a start that failed: whether the program itself is at fault (it
  // cannot be executed: a bad format, a missing interpreter), rather than
  // the system or the debugger.
  virtual bool start_failed_on_bad_program() const { return false; }

  // Attaches to the running process `pid` and every thread of it, arms
  // `breakpoints`, and lets it go on running. Returns false, with `error` set,
  // when it cannot be attached. When the host is interrupted later, an
  // attached process is detached (every breakpoint byte removed first) instead
  // of killed; it keeps running, and its end is reported as `exited`.
  virtual bool attach(int pid, const std::vector<ea_t>& breakpoints, std::string& error) {
    (void)pid;
    (void)breakpoints;
    error = "this debugger cannot attach to a process";
    return false;
  }

  // Arms / disarms a breakpoint in the live process. Called only while a
  // process exists. insert answers false when the address cannot hold one.
  virtual bool insert_breakpoint(ea_t ea) = 0;
  virtual void remove_breakpoint(ea_t ea) = 0;

  // Asks the running process to stop; the stop is reported later by
  // wait_event as a `suspended` event.
  virtual void request_suspend() = 0;

  // Lets the stopped process go on (after a `breakpoint` or `suspended` event).
  virtual void resume() = 0;

  // The next event. Blocks until one happens; nullopt when none can come
  // (no process, or a scripted debugger with nothing queued).
  virtual std::optional<DebugEvent> wait_event() = 0;

  // Hits recorded inside the program that are ready to report now, oldest
  // first, when they are what wait_event would answer next: the kernel
  // delivers them one after another without a wait_event for each. They count
  // as reported once taken, and resume() after each of them is not needed
  // (the program never stopped). The answer stays valid until the next call
  // of this or of wait_event. Empty when the next event is anything else.
  virtual std::span<const DebugEvent> take_ready_hits() { return {}; }

  // As wait_event, but gives up at `deadline` and then answers nullopt.
  virtual std::optional<DebugEvent> wait_event_until(
      std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return wait_event();
  }
};

}  // namespace brenk
