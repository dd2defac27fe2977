// The Linux debugger: starts a program under ptrace, arms the kernel's
// breakpoints as int3 bytes and reports each hit. When the process is resumed,
// the instruction under the breakpoint runs out of line (a relocated copy), or,
// where that cannot be, is stepped over in place with the original byte back
// for one instruction; either way every later hit is reported too.
//
// Threads of the program are traced and report hits with their own thread id.
// Children it forks are let go without our breakpoints (a vfork child, which
// shares the parent's memory, is let go untouched).
//
// Waiting uses waitpid(-1): it reaps any other child of the host as well. A
// breakpoint inside a SIGTRAP handler makes the kernel reset that handler to
// the default (a trap while SIGTRAP is blocked), as under any debugger.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "breakpoint_table.hpp"
#include "debugger.hpp"
#include "out_of_line_code.hpp"
#include "remote_address.hpp"
#include "wait_status.hpp"

namespace brenk {

struct LaunchedChild;

struct PtraceOptions {
  // The program is position-independent: runtime address = load bias + database address.
  bool pie = false;
  // The ELF header's e_entry; load bias = AT_ENTRY (from /proc/PID/auxv) - link_entry.
  ea_t link_entry = 0;
  // argv[1..] used when start() gets an empty argument text.
  std::vector<std::string> default_args;
  // Run the instruction under a breakpoint out of line where it can be (one stop
  // a hit); false: always step over it in place (two stops a hit, and other
  // threads can pass the breakpoint unseen meanwhile).
  bool out_of_line = true;
};

class PtraceDebugger : public Debugger {
 public:
  explicit PtraceDebugger(PtraceOptions options);
  // Kills a process that is still there and reaps it.
  ~PtraceDebugger() override;
  PtraceDebugger(const PtraceDebugger&) = delete;
  PtraceDebugger& operator=(const PtraceDebugger&) = delete;

  const char* name() const override { return "linux"; }

  // Starts the program: `args` split on blanks with double quotes honoured
  // (empty: the default arguments), argv[0] = `path`. A relative `path` is taken
  // from the current directory, not from `dir`. Returns once the breakpoints are
  // armed in the new image and the program runs; false with `error` when the
  // program could not be executed.
  bool start(const std::string& path, const std::string& args, const std::string& dir,
             const std::vector<ea_t>& breakpoints, std::string& error) override;

  // False when there is no process, the address is not mapped, or the process
  // has exec'd another program since it started.
  bool insert_breakpoint(ea_t ea) override;
  void remove_breakpoint(ea_t ea) override;

  void request_suspend() override;
  void resume() override;

  // Blocks until the next event. When the host has been interrupted (Ctrl-C),
  // kills the process once and reports its end as usual.
  std::optional<DebugEvent> wait_event() override;

  // The process id of the started program, or -1.
  pid_t pid() const { return pid_; }
  // Runtime address minus database address of the program's image.
  std::uint64_t load_bias() const { return bias_; }

 private:
  struct Thread {
    // Stopped by us and waiting for resume(): at a reported breakpoint or suspended.
    bool held = false;
    // Held at this breakpoint (pc still one past the int3): pass it on resume.
    std::optional<RemoteAddress> step_from;
    // Single-stepping over this lifted breakpoint.
    std::optional<RemoteAddress> stepping;
    // Signals that arrived before the stepped instruction ran; delivered after it.
    std::vector<int> deferred;
    // PTRACE_INTERRUPT sent for a suspension, its stop not seen yet.
    bool interrupting = false;
  };
  enum class TaskKind { thread_or_clone, fork, vfork };

  bool run_to_exec(const LaunchedChild& child, const std::string& path, const std::string& dir,
                   std::string& error);
  void arm_new_image(const std::vector<ea_t>& breakpoints);

  std::optional<DebugEvent> handle(pid_t tid, WaitStatus status);
  std::optional<DebugEvent> on_signal(pid_t tid, Thread& thread, int sig);
  std::optional<DebugEvent> on_stop_trap(pid_t tid, Thread& thread, WaitStatus status);
  void on_ptrace_event(pid_t tid, Thread& thread, int event);
  std::optional<DebugEvent> on_thread_end(pid_t tid, WaitStatus status);
  void on_new_task(pid_t tid, TaskKind kind);
  void on_exec();

  // Lets a thread run again after a stop of its own: stepping on if it steps.
  void keep_going(pid_t tid, const Thread& thread, int sig = 0);
  // Sets a thread held at the breakpoint `at` on its way past it: into the
  // displaced instruction's copy, or back onto `at` to step over it in place.
  void leave_breakpoint(pid_t tid, Thread& thread, RemoteAddress at);
  void finish_step(pid_t tid, Thread& thread, int sig);
  bool defers_signal(pid_t tid, const Thread& thread, int sig);
  std::optional<DebugEvent> suspension_complete();
  void kill_on_interrupt();
  void kill_and_reap();
  void forget_process();
  RemoteAddress to_runtime(ea_t ea) const { return RemoteAddress{bias_ + ea}; }
  ea_t to_database(RemoteAddress at) const { return static_cast<ea_t>(at.value - bias_); }

  PtraceOptions options_;
  pid_t pid_ = -1;
  std::uint64_t bias_ = 0;
  bool killed_ = false;
  bool suspending_ = false;
  // Absent without a process, and after the process exec'd another program.
  std::optional<BreakpointTable> breakpoints_;
  // Absent as well when the process has no room for displaced instructions.
  std::optional<OutOfLineCode> out_of_line_;
  std::unordered_map<pid_t, Thread> threads_;
  // New tasks seen stopped before their creation event told what they are.
  std::unordered_map<pid_t, WaitStatus> unclaimed_;
  // New tasks whose creation event came before their first stop.
  std::unordered_map<pid_t, TaskKind> expected_;
  // Events found while doing something else, reported first.
  std::deque<DebugEvent> pending_;
};

}  // namespace brenk
