// The Linux debugger: starts a program under ptrace, or attaches to a running
// one, arms the kernel's breakpoints as int3 bytes and reports each hit. When
// the process is resumed, the instruction under the breakpoint runs out of
// line (a relocated copy), or, where that cannot be, is stepped over in place
// with the original byte back for one instruction; either way every later hit
// is reported too.
//
// Recording (PtraceOptions::record_hits): in a 64-bit program, every
// breakpoint where a jump fits safely becomes a patch: a jump to a stub that
// records the hit in a ring shared with us and runs on (see hit_stub.hpp and
// hit_recording.hpp). The ring is drained while waiting and before any stop
// is taken in, so recorded hits come in the order they happened, before the
// stop that follows them; each is reported with the time it was recorded,
// and the resume() after it returns at once. Breakpoints set while the
// program runs become patches once every thread can be stopped outside
// them. Hits recorded before their breakpoint was removed are not reported,
// as a trap taken then is not.
//
// Threads: every thread of the program is traced, those born later included,
// and reports hits with its own thread id. Out of line, threads never miss a
// breakpoint: the int3 stays in place. A step in place, while the process has
// more than one thread (or a guest, see Children), or a thread announced by
// its clone event has not made its first stop yet, first stops every other
// thread, waits for those on their way, and lets them go after the step, so
// that none passes the lifted breakpoint unseen. The one
// exception is a breakpoint on a system call instruction that cannot run out of
// line (a 32-bit process, a full scratch area): its step may block for as long
// as the call does, so the other threads keep running meanwhile and may pass it.
//
// Signals: a signal the program gets is passed on as it came, and the
// program's own int3 and raise(SIGTRAP) reach its handler. A breakpoint inside
// a SIGTRAP handler traps while SIGTRAP is blocked, which makes the kernel
// reset the program's SIGTRAP action to the default; the debugger keeps the
// action it saw when it delivered the program's SIGTRAP and puts it back at
// the thread's next breakpoint, so the handler keeps working. It reads and
// sets the action by system calls the thread makes for it: at the scratch
// area's syscall instruction, or, in a process of one thread, at the thread's
// own pc; a 32-bit process (which has no scratch area) makes them as i386
// code does (int 0x80). A 32-bit process of several threads keeps the reset.
//
// Children: a forked child gets every original byte back before it runs and is
// let go (PtraceOptions::on_fork_released hears of it). A child that shares the program's memory (a
// vfork child, a CLONE_VM clone) runs through the same int3 bytes: dash and CPython run code of
// their own executable between vfork and execve. Such a guest stays traced, like a thread, until it
// execs (then it is detached) or exits; it passes our breakpoints as threads do (out of line, or
// stepped in place with every other task stopped), and suspensions hold it too. Its hits are not
// reported: it is another process, as a forked child is, whose hits are not
// counted either; counting them would make the same code count differently
// under fork and vfork, and would mix another process's moments into the
// program's timeline. The vfork parent stays stopped at its vfork event until
// the child is done: in the kernel's vfork wait it could not be stopped for a
// step in place or a suspension. When the program ends first, its guests are
// let go as an attached program is (bytes restored, then detached); when it is
// killed, they are killed with it. The same holds for an attached program's
// children born after the attach.
//
// Exec: a process that execs another image (itself included) loses every
// breakpoint with its old image. The debugger then reports no more hits; it
// serves the new image without breakpoints (insert_breakpoint answers false)
// until it exits, and reports that end as usual.
//
// Ending: the process ends as it would without us (its exit status, a crash, a
// kill from outside), reported as `exited` with the signal that ended it, if
// one did. On the host's interrupt (Ctrl-C: the count the options point to is
// above zero), a started program is killed; an attached one is let go alive:
// every thread is stopped, each one that stands just past one of our int3 or
// inside a copy is put back at the matching place of the program's code (a
// trap of ours that a thread took but has not reported yet is taken in
// first), every original byte is written back, and each thread is detached
// with the signal it was about to get, if any. The scratch area stays mapped
// (a signal frame may still return into it) and unused. Its end is then
// reported as `exited` with status 0, after the hits that the stopping found.
//
// Waiting uses waitpid(-1): it reaps any other child of the host as well.
//
// With BRENK_DEBUG=1 in the environment, each stop leaves a line on standard
// error saying what the debugger did with it (see decision_log).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/debugger.hpp"
#include "ptrace/armed_image.hpp"
#include "ptrace/child_stop_signal.hpp"
#include "ptrace/decision_log.hpp"
#include "ptrace/event_queue.hpp"
#include "ptrace/new_tasks.hpp"
#include "ptrace/ptrace_ops.hpp"
#include "ptrace/remote_address.hpp"
#include "ptrace/report_handler.hpp"
#include "ptrace/signal_stops.hpp"
#include "ptrace/thread_stopper.hpp"
#include "ptrace/thread_table.hpp"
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
  // The host's interrupt count (Ctrl-C, SIGTERM), read while waiting; above
  // zero, the debugger ends the run. Null: never interrupted.
  const std::atomic<int>* interrupts = nullptr;
  // Called with its process id each time a forked child (a copy of the
  // program with its own memory) is let go to run unprofiled: at its birth,
  // or, for a child whose birth the debugger had not seen, when it lets go
  // of an attached program. Not called for children that share the
  // program's memory (they are traced until they exec or exit). Called from
  // inside wait_event, resume or the debugger's end; it must not throw.
  std::function<void(pid_t child)> on_fork_released = {};
  // Record hits inside the program: every breakpoint of a 64-bit program
  // that can take a patch gets one (see hit_stub.hpp); false: every
  // breakpoint is an int3 trap.
  bool record_hits = false;
  // Slots of the shared hit ring (a power of two).
  std::uint64_t ring_capacity = std::uint64_t{1} << 18;
  // Called with a line for the user when hits cannot be recorded inside the
  // program at all (the time stamp counter is unfit); may be empty.
  std::function<void(const std::string&)> on_notice = {};
  // Database addresses that code the database does not hold may jump to
  // (ascending; see find_stray_branch_targets): no patch covers one.
  std::vector<ea_t> stray_targets = {};
  // The database addresses of the instructions that refer to a database
  // address (the database's code references to it): the direct branches to a
  // block that stays a trap are pointed at a stub of its own. Empty: none are.
  std::function<std::vector<ea_t>(ea_t)> references_to = {};
  // Shared libraries profiled with the program (ascending database ranges):
  // their breakpoints are armed as int3 traps whenever the library is mapped,
  // at the start, on an attach and each time the dynamic linker reports a
  // change to its list of objects at `loader_hook`.
  std::vector<TracedModule> libraries = {};
  // The link-time address of the dynamic linker's debug hook (_dl_debug_state)
  // in the linker's own file; 0: libraries are looked for at the start only.
  std::uint64_t loader_hook = 0;
  // Called with a library's index and load bias each time it is mapped.
  std::function<void(std::size_t library, std::uint64_t bias)> on_library_mapped = {};
  // Called with its process id once a started program is armed, before it
  // runs its first instruction: what the arming wrote can be looked at.
  std::function<void(pid_t pid)> on_armed = {};
  // A reading of the time stamp counter taken when the session began: the
  // counter's calibration measures from it, and waits only for what is left
  // of its interval (the program's loading took the rest).
  std::optional<TscClock::Reading> clock_begun = {};
};

// The debugger itself keeps the process's lifetime (started or attached,
// killed, the load bias) and the events waiting to be reported. The rest is in
// its parts, each using only those after it: ReportHandler (what waitpid
// reports), SignalStops (signal stops, and passing a breakpoint), ThreadStopper
// (stopping every thread, parking), ThreadTable (each thread's state); the
// ArmedImage (breakpoints and scratch area) and the DecisionLog serve them all.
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

  // The last start failed because the program cannot be executed as it is
  // (the exec failed with ENOEXEC, ENOENT, ELIBBAD or EACCES: a format the
  // kernel does not run, a missing or bad interpreter, no permission): bad
  // input, rather than a failure of the run.
  bool start_failed_on_bad_program() const override { return bad_program_; }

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
  // Lets every held thread go on: past its breakpoint, out of its suspension.
  void resume() override;

  // Blocks until the next event. When the host has been interrupted (Ctrl-C),
  // kills a started process once, or detaches from an attached one, and
  // reports its end as usual.
  std::optional<DebugEvent> wait_event() override;
  std::span<const DebugEvent> take_ready_hits() override;
  // As wait_event, but answers nullopt at `deadline`. Events that are there
  // already come at once; only while none comes does it poll, with sleeps that
  // grow from 50 µs to 2 ms.
  std::optional<DebugEvent> wait_event_until(
      std::chrono::steady_clock::time_point deadline) override;

  // The process id of the program, or -1.
  pid_t pid() const { return threads_.pid(); }
  // Runtime address minus database address of the program's image.
  std::uint64_t load_bias() const { return bias_; }

 private:
  // Takes the reason the child reported for not exec'ing, if it did, into
  // `error` (and bad_program_); false when it reported none.
  bool take_launch_failure(const LaunchedChild& child, const std::string& path,
                           const std::string& dir, std::string& error);
  bool run_to_exec(LaunchedChild& child, const std::string& path, const std::string& dir,
                   std::string& error);
  // Arms `breakpoints` in the image the stopped thread `tid` runs and maps the
  // scratch area, every other thread stopped; then patches what it can.
  void arm_new_image(pid_t tid, const std::vector<ea_t>& breakpoints);
  // Sets the breakpoint at the dynamic linker's hook and arms the breakpoints
  // of the libraries mapped now.
  void watch_libraries(pid_t tid);
  // Arms and forgets the breakpoints of libraries mapped and unmapped since
  // the last look.
  void follow_libraries();
  // `event` is the hit of the dynamic linker's hook: the libraries are looked
  // at again and the thread goes on, unreported.
  bool took_loader_hook(const DebugEvent& event);
  void start_recording(pid_t tid);
  // Moves recorded hits to pending_, in ring order: a batch of them; every
  // one recorded before now (before a stop is taken in); or, the process
  // having ended, all, passing over slots that will never be written.
  enum class Drain { batch, until_now, to_end };
  void take_recorded_hits(Drain how);
  // Turns the breakpoints set while the program ran into patches, every
  // thread stopped meanwhile (and none in a copy: else tried again later).
  void patch_new_breakpoints();
  // Once no task shares the program's memory any more, patches that trapped
  // meanwhile jump again, with every thread stopped outside them. While a
  // thread stands inside one (it came back from a copy of the first
  // instruction), it is tried again later.
  void restore_patches();
  // Every thread being stopped: their pcs, or nullopt while one of them is in
  // a copy of a displaced instruction (it would come back past the
  // instruction, perhaps into the middle of a patch).
  std::optional<std::vector<RemoteAddress>> pcs_clear_of_copies();
  HitRecording* recording() { return image_ ? image_->recording() : nullptr; }
  // For the decision log: how the armed image passes its breakpoints.
  const char* scratch_note() const;

  // Lets the held thread `tid` go on as resume() does.
  void let_go_held(pid_t tid, TracedThread& thread);
  // Passes the guests held at a breakpoint that must step over it alone.
  void step_guests();

  std::optional<DebugEvent> next_event(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  // Takes in a report (see ReportHandler); the end of the process makes it
  // forget the process.
  std::optional<DebugEvent> handle(pid_t tid, WaitStatus status);
  // Every event goes out through here.
  DebugEvent reported(const DebugEvent& event);
  // handle() while the others are being stopped: events go to pending_. False
  // when the process ended.
  bool take_in(pid_t tid, WaitStatus status);

  // Stops every thread but `except` (see ThreadStopper); what they report
  // meanwhile is taken in, events to pending_. False when the process ended
  // meanwhile; its end is pending then.
  bool stop_other_threads(pid_t except);
  // Steps `tid` over the breakpoint `at`, lifted meanwhile, while every other
  // thread stays stopped. Stopping the others may take in the end of `tid`
  // itself (a kill from outside): then there is nothing to step.
  void step_alone(pid_t tid, RemoteAddress at);
  // The step itself, once the others are stopped.
  void step_alone_stopped(pid_t tid, TracedThread& thread, RemoteAddress at);
  // Puts a stopped thread's pc back into the program's own code: off our int3,
  // out of the scratch area. Answers the signals it held back meanwhile.
  std::vector<int> put_back(pid_t tid, TracedThread& thread);
  // Lets go of an attached process for good (see the top of this file). The
  // events to report, its end included, go to pending_.
  void detach_all();
  // detach_all without the end: every task in the table is let go alive.
  // False when the process ended meanwhile (its end is pending).
  bool let_go_alive();
  // The program's leader has ended while guests live on: they are let go alive.
  void let_go_of_guests();

  // The host's interrupt came.
  bool interrupted() const {
    return options_.interrupts && options_.interrupts->load(std::memory_order_relaxed) > 0;
  }
  void kill_on_interrupt();
  // SIGKILL to the process and its guests.
  void kill_all();
  void kill_and_reap();
  void forget_process();
  unsigned long long logged(RemoteAddress at) const { return log_address(image_, at); }

  PtraceOptions options_;
  DecisionLog log_;
  ChildStopSignal child_stops_;
  // The load bias of the image armed last; it stays after an exec.
  std::uint64_t bias_ = 0;
  // Where the dynamic linker's hook is armed in the process, or none.
  std::optional<RemoteAddress> loader_hook_;
  bool attached_ = false;
  bool killed_ = false;
  bool bad_program_ = false;
  // Absent without a process, and after the process exec'd another program.
  std::optional<ArmedImage> image_;
  // The process id, and its threads.
  ThreadTable threads_;
  // Threads and children announced by their creator's event, not seen yet,
  // and tasks seen whose creator's event has not come.
  NewTasks new_tasks_;
  ThreadStopper stopper_{threads_};
  SignalStops signal_stops_{threads_, new_tasks_, stopper_, image_, log_, options_.out_of_line};
  ReportHandler reports_{
      threads_, new_tasks_, stopper_, signal_stops_, image_, log_, options_.on_fork_released};
  // Events found while doing something else, reported first.
  EventQueue pending_;
  // The hits take_ready_hits answered last.
  std::vector<DebugEvent> ready_hits_;
  // The time stamp counter's clock, measured at the first arming.
  std::optional<TscClock> tsc_;
  bool tsc_checked_ = false;
  std::chrono::steady_clock::time_point last_refine_{};
  // When the threads of the suspension under way were last interrupted.
  std::chrono::steady_clock::time_point interrupts_sent_{};
  // The last event reported was a recorded hit: nobody stopped for it.
  bool reported_recorded_ = false;
  // A breakpoint was removed: recorded hits are checked against the table
  // (no lookup a hit before).
  bool removed_breakpoints_ = false;
  // Hits reported, for the decision log.
  std::uint64_t recorded_ = 0;
  std::uint64_t trapped_ = 0;
  // Breakpoints set since the arming: traps until patched.
  std::vector<RemoteAddress> to_patch_;
  std::chrono::steady_clock::time_point last_patch_try_{};
};

}  // namespace brenk
