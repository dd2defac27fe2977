// The Linux debugger: starts a program under ptrace, or attaches to a running
// one, arms the kernel's breakpoints as int3 bytes and reports each hit. When
// the process is resumed, the instruction under the breakpoint runs out of
// line (a relocated copy), or, where that cannot be, is stepped over in place
// with the original byte back for one instruction; either way every later hit
// is reported too.
//
// Threads: every thread of the program is traced, those born later included,
// and reports hits with its own thread id. Out of line, threads never miss a
// breakpoint: the int3 stays in place. A step in place, while the process has
// more than one thread, first stops every other thread and lets them go after
// the step, so that none passes the lifted breakpoint unseen. The one
// exception is a breakpoint on a system call instruction that cannot run out of
// line (a 32-bit process, a full scratch area): its step may block for as long
// as the call does, so the other threads keep running meanwhile and may pass it.
//
// Signals: a signal the program gets is passed on as it came, and the
// program's own int3 and raise(SIGTRAP) reach its handler. A breakpoint inside
// a SIGTRAP handler traps while SIGTRAP is blocked, which makes the kernel
// reset the program's SIGTRAP action to the default; the debugger keeps the
// action it saw when it delivered the program's SIGTRAP and puts it back at
// the thread's next breakpoint, so the handler keeps working.
//
// Children: a forked child gets every original byte back before it runs and is
// let go. A vfork child (or a CLONE_VM clone), which shares the parent's
// memory, is let go untouched: it must not run the program's own code before
// it execs or exits (posix_spawn and system only run libc code).
//
// Exec: a process that execs another image (itself included) loses every
// breakpoint with its old image. The debugger then reports no more hits; it
// serves the new image without breakpoints (insert_breakpoint answers false)
// until it exits, and reports that end as usual.
//
// Ending: the process ends as it would without us (its exit status, a crash, a
// kill from outside), reported as `exited`. On the host's interrupt (Ctrl-C), a
// started program is killed; an attached one is let go alive: every thread is
// stopped, each one that stands just past one of our int3 or inside a copy is
// put back at the matching place of the program's code (a trap of ours that a
// thread took but has not reported yet is taken in first), every original byte
// is written back, and each thread is detached with the signal it was about to
// get, if any. The scratch area stays mapped (a signal frame may still return
// into it) and unused. Its end is then reported as `exited` with status 0, after
// the hits that the stopping found.
//
// Waiting uses waitpid(-1): it reaps any other child of the host as well.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ptrace/breakpoint_table.hpp"
#include "kernel/debugger.hpp"
#include "ptrace/out_of_line_code.hpp"
#include "ptrace/ptrace_ops.hpp"
#include "ptrace/remote_address.hpp"
#include "ptrace/signal_action.hpp"
#include "ptrace/wait_status.hpp"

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
  // a hit); false: always step over it in place (two stops a hit, and with
  // several threads every other thread stopped for each step).
  bool out_of_line = true;
};

class PtraceDebugger : public Debugger {
 public:
  explicit PtraceDebugger(PtraceOptions options);
  // Kills a started process that is still there and reaps it; detaches from
  // an attached one as on an interrupt.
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

  // Seizes every thread of the running process `pid`, stops them all, arms
  // `breakpoints` (the load bias read from its auxiliary vector) and lets them
  // go on. False with `error` when the process does not exist, may not be
  // traced (the error names the likely reason), or ended meanwhile.
  bool attach(int pid, const std::vector<ea_t>& breakpoints, std::string& error) override;

  // False when there is no process, the address is not mapped, or the process
  // has exec'd another program since it started.
  bool insert_breakpoint(ea_t ea) override;
  void remove_breakpoint(ea_t ea) override;

  void request_suspend() override;
  void resume() override;

  // Blocks until the next event. When the host has been interrupted (Ctrl-C),
  // kills a started process once, or detaches from an attached one, and
  // reports its end as usual.
  std::optional<DebugEvent> wait_event() override;
  // As wait_event, but answers nullopt at `deadline`. Events that are there
  // already come at once; only while none comes does it poll, with sleeps that
  // grow from 50 µs to 2 ms.
  std::optional<DebugEvent> wait_event_until(
      std::chrono::steady_clock::time_point deadline) override;

  // The process id of the program, or -1.
  pid_t pid() const { return pid_; }
  // Runtime address minus database address of the program's image.
  std::uint64_t load_bias() const { return bias_; }

 private:
  // How a thread let go while every thread had to stay stopped is let go later.
  struct Parked {
    Resume how;
    int sig;
  };
  struct Thread {
    // In a ptrace stop that nobody has let go of yet.
    bool stopped = true;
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
    // Held in a job-control stop of the program's: on resume it stays stopped.
    bool group_stopped = false;
    // Let go while every thread had to stay stopped.
    std::optional<Parked> parked;
    // Got a SIGTRAP of the program's own since its last breakpoint: a
    // breakpoint in the handler may have reset the action.
    bool trap_delivered = false;
  };
  enum class TaskKind { thread_or_clone, fork, vfork };

  bool run_to_exec(LaunchedChild& child, const std::string& path, const std::string& dir,
                   std::string& error);
  // Arms `breakpoints` in the image the stopped thread `tid` runs and maps the
  // scratch area, every other thread stopped.
  void arm_new_image(pid_t tid, const std::vector<ea_t>& breakpoints);

  std::optional<DebugEvent> next_event(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  std::optional<DebugEvent> handle(pid_t tid, WaitStatus status);
  std::optional<DebugEvent> on_signal(pid_t tid, Thread& thread, int sig);
  std::optional<DebugEvent> on_stop_trap(pid_t tid, Thread& thread, WaitStatus status);
  void on_ptrace_event(pid_t tid, Thread& thread, int event);
  std::optional<DebugEvent> on_thread_end(pid_t tid, WaitStatus status);
  // A clone, fork or vfork event of `tid`: the new task is taken in once both
  // the event and its first stop are seen.
  void note_new_task(pid_t tid, int event);
  void on_new_task(pid_t tid, TaskKind kind);
  void on_exec();

  // Lets a stopped thread go: at once, or parked while every thread must stay stopped.
  void run(pid_t tid, Thread& thread, Resume how, int sig = 0);
  // Lets a thread run again after a stop of its own: stepping on if it steps.
  void keep_going(pid_t tid, Thread& thread, int sig = 0);
  // Lets a thread held at the breakpoint `at` go on past it: into the displaced
  // instruction's copy, or over it in place.
  void pass_breakpoint(pid_t tid, Thread& thread, RemoteAddress at);
  void finish_step(pid_t tid, Thread& thread, int sig);
  bool defers_signal(pid_t tid, const Thread& thread, int sig);
  // The instruction at `at`, as the program wrote it, is a system call.
  bool is_system_call_at(RemoteAddress at) const;
  std::optional<DebugEvent> suspension_complete();

  // Passes a SIGTRAP of the program's own to the thread stopped with it,
  // keeping the action that will handle it.
  void deliver_own_trap(pid_t tid, Thread& thread);
  // At a breakpoint of a thread that got a SIGTRAP of its own: puts back the
  // action a trap in its handler reset.
  void repair_trap_action(pid_t tid, Thread& thread);
  // Where a remote system call may run now: at our syscall instruction, or
  // (site left empty) at the thread's own pc while it is the only thread. False
  // when none may be made (a 32-bit process, or several threads and no scratch area).
  bool remote_call_site(std::optional<RemoteAddress>& site) const;

  // Brings every thread but `except` to a stop, taking in what they report
  // meanwhile (events go to pending_); threads let go meanwhile stay parked.
  // False when the process ended meanwhile.
  bool stop_other_threads(pid_t except);
  // Lets every parked thread go.
  void release_parked();
  // Steps `tid` over the breakpoint `at`, lifted meanwhile, while every other
  // thread stays stopped.
  void step_alone(pid_t tid, Thread& thread, RemoteAddress at);
  // The step itself, once the others are stopped.
  void step_alone_stopped(pid_t tid, Thread& thread, RemoteAddress at);
  // Puts a stopped thread's pc back into the program's own code: off our int3,
  // out of the scratch area. Answers the signals it held back meanwhile.
  std::vector<int> put_back(pid_t tid, Thread& thread);
  // With every thread stopped: lets each thread that has a SIGTRAP pending take
  // it and takes in the stop it makes. A thread can stop for an interrupt
  // just after our int3 and before the trap's signal: let go so, the signal
  // would kill the program. False when the process ended meanwhile.
  bool take_pending_traps();
  // Lets go of an attached process for good (see the top of this file). The
  // events to report, its end included, go to pending_.
  void detach_all();

  void kill_on_interrupt();
  void kill_and_reap();
  void forget_process();
  RemoteAddress to_runtime(ea_t ea) const { return RemoteAddress{bias_ + ea}; }
  ea_t to_database(RemoteAddress at) const { return static_cast<ea_t>(at.value - bias_); }

  PtraceOptions options_;
  pid_t pid_ = -1;
  std::uint64_t bias_ = 0;
  bool attached_ = false;
  // A 64-bit process (false: 32-bit).
  bool wide_ = true;
  bool killed_ = false;
  bool suspending_ = false;
  // Every thread must stay stopped: threads let go are parked instead.
  bool world_stopped_ = false;
  // Absent without a process, and after the process exec'd another program.
  std::optional<BreakpointTable> breakpoints_;
  // Absent as well in a 32-bit process, and when no room could be made.
  std::optional<OutOfLineCode> out_of_line_;
  // The program's SIGTRAP action, as it was when its own SIGTRAP was last delivered.
  std::optional<SignalAction> trap_action_;
  std::unordered_map<pid_t, Thread> threads_;
  // New tasks seen stopped before their creation event told what they are.
  std::unordered_map<pid_t, WaitStatus> unclaimed_;
  // New tasks whose creation event came before their first stop.
  std::unordered_map<pid_t, TaskKind> expected_;
  // Events found while doing something else, reported first.
  std::deque<DebugEvent> pending_;
};

}  // namespace brenk
