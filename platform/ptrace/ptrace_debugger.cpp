#include "ptrace/ptrace_debugger.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "ptrace/argument_text.hpp"
#include "ptrace/aux_vector.hpp"
#include "ptrace/child_launch.hpp"
#include "common/interrupt.hpp"
#include "ptrace/out_of_line_code.hpp"
#include "ptrace/process_threads.hpp"

namespace brenk {

namespace {

constexpr unsigned trace_options = PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC | PTRACE_O_TRACECLONE |
                                   PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK;

// The scratch area for displaced instructions: 64 bytes a breakpoint, at least
// enough for a few thousand added later.
constexpr std::uint64_t scratch_granule = 1 << 16;
constexpr std::uint64_t min_scratch = 1 << 20;
constexpr std::uint64_t max_scratch = 64 << 20;

// The user code segment selector of a 32-bit process on x86-64.
constexpr std::uint64_t compat_user_cs = 0x23;

int exit_code_of(WaitStatus status) {
  return status.type() == WaitStatus::Type::exited ? status.exit_code() : 128 + status.fatal_sig();
}

}  // namespace

PtraceDebugger::PtraceDebugger(PtraceOptions options) : options_(std::move(options)) {}

PtraceDebugger::~PtraceDebugger() {
  if (pid_ < 0) return;
  try {
    if (attached_) {
      detach_all();
    } else {
      kill_and_reap();
    }
  } catch (const std::exception&) {
    // Nothing more to do: the kernel lets go of every tracee when we exit anyway.
  }
}

void PtraceDebugger::kill_and_reap() {
  ::kill(pid_, SIGKILL);
  // Its traced threads must be reaped too before the leader's end is reported.
  for (;;) {
    WaitResult r = wait_for(-1);
    if (r.outcome == WaitResult::Outcome::no_children) return;
    if (r.outcome == WaitResult::Outcome::status && r.tid == pid_ &&
        (r.status.type() == WaitStatus::Type::exited ||
         r.status.type() == WaitStatus::Type::killed)) {
      return;
    }
  }
}

bool PtraceDebugger::start(const std::string& path, const std::string& args, const std::string& dir,
                           const std::vector<ea_t>& breakpoints, std::string& error) {
  if (pid_ >= 0) {
    error = "cannot start " + path + ": a process is already being debugged";
    return false;
  }
  if (path.empty()) {
    error = "cannot start a program without a path";
    return false;
  }
  std::vector<std::string> argv{path};
  std::vector<std::string> rest = args.empty() ? options_.default_args : split_arguments(args);
  argv.insert(argv.end(), rest.begin(), rest.end());

  try {
    std::string exec_path = std::filesystem::absolute(path).string();
    LaunchedChild child = launch_waiting(exec_path, argv, dir);
    pid_ = child.pid;
    attached_ = false;
    killed_ = false;
    try {
      seize(pid_, trace_options);
    } catch (const std::system_error& e) {
      // A child that failed before exec may be gone before we could attach:
      // its own report is the better reason.
      kill_and_reap();
      error = launch_failure(child, path, dir);
      if (error.empty()) error = "cannot start " + path + ": " + e.what();
      forget_process();
      return false;
    }
    let_exec(child);
    if (!run_to_exec(child, path, dir, error)) {
      forget_process();
      return false;
    }
    Thread& leader = threads_[pid_];
    arm_new_image(pid_, breakpoints);
    run(pid_, leader, Resume::cont);
    return true;
  } catch (const std::exception& e) {
    error = "cannot start " + path + ": " + e.what();
    if (pid_ > 0) kill_and_reap();
    forget_process();
    return false;
  }
}

bool PtraceDebugger::run_to_exec(LaunchedChild& child, const std::string& path,
                                 const std::string& dir, std::string& error) {
  for (;;) {
    kill_on_interrupt();
    WaitResult r = wait_for(pid_);
    if (r.outcome == WaitResult::Outcome::interrupted) continue;
    if (r.outcome != WaitResult::Outcome::status) {
      error = "cannot start " + path + ": the process disappeared";
      return false;
    }
    WaitStatus status = r.status;
    switch (status.type()) {
      case WaitStatus::Type::exited:
      case WaitStatus::Type::killed:
        error = launch_failure(child, path, dir);
        if (error.empty()) {
          std::string why =
              killed_ ? "interrupted" : "exit code " + std::to_string(exit_code_of(status));
          error = "cannot start " + path + ": it ended before it ran (" + why + ")";
        }
        return false;
      case WaitStatus::Type::ptrace_event:
        if (status.ptrace_event() == PTRACE_EVENT_EXEC) return true;
        resume_thread(pid_, Resume::cont);
        break;
      case WaitStatus::Type::group_stop:
        // Stopped by someone before its exec: it stays so until SIGCONT.
        resume_thread(pid_, Resume::listen);
        break;
      case WaitStatus::Type::interrupt_stop:
        resume_thread(pid_, Resume::cont);
        break;
      case WaitStatus::Type::signal_stop:
        // A signal sent to it before its exec (a Ctrl-C to the whole process group).
        resume_thread(pid_, Resume::cont, status.stop_sig());
        break;
    }
  }
}

void PtraceDebugger::arm_new_image(pid_t tid, const std::vector<ea_t>& breakpoints) {
  // /proc/TID/... rather than /proc/PID/...: the leader may have ended already.
  wide_ = read_cs(tid) != compat_user_cs;
  bias_ = options_.pie ? read_entry_point(tid, wide_) - options_.link_entry : 0;
  breakpoints_.emplace(ProcessMemory::open(tid));
  std::vector<RemoteAddress> addresses;
  addresses.reserve(breakpoints.size());
  for (ea_t ea : breakpoints) addresses.push_back(to_runtime(ea));
  // An address that cannot hold a breakpoint stays unarmed, as insert_breakpoint
  // would answer for it.
  breakpoints_->insert_many(addresses);

  // Room for the displaced instructions of the breakpoints to come, and our
  // syscall instruction; without it (or in a 32-bit process) breakpoints are
  // stepped over in place.
  if (!wide_) return;
  std::uint64_t size = std::clamp<std::uint64_t>(
      (64 * (breakpoints.size() + 4096) + scratch_granule - 1) / scratch_granule * scratch_granule,
      min_scratch, max_scratch);
  try {
    if (auto base = map_scratch_near_image(tid, breakpoints_->memory(), size)) {
      if (auto code = OutOfLineCode::create(*base, size, breakpoints_->memory())) {
        out_of_line_.emplace(std::move(*code));
      }
    }
  } catch (const std::runtime_error&) {
    // No room made: every breakpoint is stepped over in place.
  }
}

bool PtraceDebugger::insert_breakpoint(ea_t ea) {
  return breakpoints_ && breakpoints_->insert(to_runtime(ea));
}

void PtraceDebugger::remove_breakpoint(ea_t ea) {
  if (breakpoints_) breakpoints_->remove(to_runtime(ea));
}

void PtraceDebugger::request_suspend() {
  if (pid_ < 0) return;
  bool waiting = false;
  for (auto& [tid, thread] : threads_) {
    // A leader that ended before its threads never stops again.
    if (!thread.held && !thread.interrupting && !(tid == pid_ && is_zombie(pid_, tid)) &&
        interrupt(tid)) {
      thread.interrupting = true;
    }
    waiting = waiting || thread.interrupting;
  }
  if (waiting) {
    suspending_ = true;
  } else {
    pending_.push_back(DebugEvent{DebugEvent::Kind::suspended});
  }
}

void PtraceDebugger::resume() {
  std::vector<pid_t> held;
  for (const auto& [tid, thread] : threads_) {
    if (thread.held) held.push_back(tid);
  }
  for (pid_t tid : held) {
    // Passing one breakpoint may take in new threads or end the process.
    auto it = threads_.find(tid);
    if (it == threads_.end()) continue;
    Thread& thread = it->second;
    thread.held = false;
    try {
      if (thread.group_stopped) {
        thread.group_stopped = false;
        run(tid, thread, Resume::listen);
      } else if (thread.step_from) {
        RemoteAddress at = *thread.step_from;
        thread.step_from.reset();
        pass_breakpoint(tid, thread, at);
      } else {
        keep_going(tid, thread);
      }
    } catch (const std::system_error& e) {
      // Killed while stopped: waitpid reports its end.
      if (e.code() != std::errc::no_such_process) throw;
    }
  }
}

void PtraceDebugger::pass_breakpoint(pid_t tid, Thread& thread, RemoteAddress at) {
  // A breakpoint removed while the thread stood there leaves nothing to pass.
  if (!breakpoints_ || !breakpoints_->contains(at)) {
    write_pc(tid, at);
    keep_going(tid, thread);
    return;
  }
  if (breakpoints_->original(at) == int3_opcode) {
    // The program's own int3: the thread stands past it as the int3 left it,
    // and the stop's signal is the one the int3 raises.
    deliver_own_trap(tid, thread);
    return;
  }
  if (out_of_line_ && options_.out_of_line) {
    if (std::optional<RemoteAddress> moved = out_of_line_->resume_point(at, *breakpoints_)) {
      write_pc(tid, *moved);
      keep_going(tid, thread);
      return;
    }
  }
  if (threads_.size() > 1 && !is_system_call_at(at)) {
    step_alone(tid, thread, at);
    return;
  }
  breakpoints_->lift(at);
  thread.stepping = at;
  write_pc(tid, at);
  keep_going(tid, thread);
}

std::optional<DebugEvent> PtraceDebugger::wait_event() { return next_event(std::nullopt); }

std::optional<DebugEvent> PtraceDebugger::wait_event_until(
    std::chrono::steady_clock::time_point deadline) {
  return next_event(deadline);
}

std::optional<DebugEvent> PtraceDebugger::next_event(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono_literals;
  constexpr std::chrono::steady_clock::duration first_nap = 50us, longest_nap = 2ms;
  std::chrono::steady_clock::duration nap = first_nap;
  for (;;) {
    if (!pending_.empty()) {
      DebugEvent event = pending_.front();
      pending_.pop_front();
      return event;
    }
    if (pid_ < 0) return std::nullopt;
    if (interrupt_count() > 0 && attached_) {
      detach_all();
      continue;
    }
    kill_on_interrupt();
    WaitResult r = wait_for(-1, deadline ? WNOHANG : 0);
    switch (r.outcome) {
      case WaitResult::Outcome::interrupted:
        continue;
      case WaitResult::Outcome::none_ready: {
        auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min(nap, *deadline - now));
        nap = std::min(nap * 2, longest_nap);
        continue;
      }
      case WaitResult::Outcome::no_children:
        // Reaped behind our back: its exit status is lost.
        forget_process();
        return DebugEvent{DebugEvent::Kind::exited, 0, 0, -1};
      case WaitResult::Outcome::status:
        break;
    }
    nap = first_nap;
    try {
      if (auto event = handle(r.tid, r.status)) return event;
    } catch (const std::system_error& e) {
      // Killed between its stop and our look at it: waitpid reports its end.
      if (e.code() != std::errc::no_such_process) throw;
    }
  }
}

std::optional<DebugEvent> PtraceDebugger::handle(pid_t tid, WaitStatus status) {
  const bool ended =
      status.type() == WaitStatus::Type::exited || status.type() == WaitStatus::Type::killed;
  auto it = threads_.find(tid);
  if (it == threads_.end()) {
    if (ended) {
      // A thread gone with an exec, or a task let go.
      unclaimed_.erase(tid);
      expected_.erase(tid);
      return std::nullopt;
    }
    if (auto expected = expected_.find(tid); expected != expected_.end()) {
      TaskKind kind = expected->second;
      expected_.erase(expected);
      on_new_task(tid, kind);
    } else {
      unclaimed_.insert_or_assign(tid, status);
    }
    return std::nullopt;
  }
  Thread& thread = it->second;
  if (ended) return on_thread_end(tid, status);
  thread.stopped = true;
  switch (status.type()) {
    case WaitStatus::Type::signal_stop:
      return on_signal(tid, thread, status.stop_sig());
    case WaitStatus::Type::group_stop:
    case WaitStatus::Type::interrupt_stop:
      return on_stop_trap(tid, thread, status);
    case WaitStatus::Type::ptrace_event:
      on_ptrace_event(tid, thread, status.ptrace_event());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<DebugEvent> PtraceDebugger::on_stop_trap(pid_t tid, Thread& thread,
                                                       WaitStatus status) {
  if (thread.interrupting) {
    thread.interrupting = false;
    thread.held = true;
    thread.group_stopped = status.type() == WaitStatus::Type::group_stop;
    return suspension_complete();
  }
  if (status.type() == WaitStatus::Type::group_stop) {
    // The program stopped itself (SIGSTOP, SIGTSTP, ...): it stays stopped until
    // SIGCONT, as it would without us.
    run(tid, thread, Resume::listen);
  } else {
    keep_going(tid, thread);
  }
  return std::nullopt;
}

void PtraceDebugger::on_ptrace_event(pid_t tid, Thread& thread, int event) {
  switch (event) {
    case PTRACE_EVENT_EXEC:
      on_exec();
      run(pid_, threads_.at(pid_), Resume::cont);
      return;
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
      note_new_task(tid, event);
      keep_going(tid, thread);
      return;
    default:
      keep_going(tid, thread);
      return;
  }
}

void PtraceDebugger::note_new_task(pid_t tid, int event) {
  auto child = static_cast<pid_t>(event_message(tid));
  TaskKind kind = event == PTRACE_EVENT_FORK    ? TaskKind::fork
                  : event == PTRACE_EVENT_VFORK ? TaskKind::vfork
                                                : TaskKind::thread_or_clone;
  if (unclaimed_.erase(child) > 0) {
    on_new_task(child, kind);
  } else {
    expected_[child] = kind;
  }
}

void PtraceDebugger::on_new_task(pid_t tid, TaskKind kind) {
  if (kind == TaskKind::thread_or_clone && is_thread_of(pid_, tid)) {
    Thread& thread = threads_[tid];
    // Born while the others are being suspended: it stays with them.
    thread.held = suspending_;
    if (!thread.held) run(tid, thread, Resume::cont);
    return;
  }
  // Another process. A forked copy of our memory gets the original bytes back;
  // one that shares our memory (vfork) must not be touched.
  bool shared =
      kind == TaskKind::vfork || (kind == TaskKind::thread_or_clone && shares_memory(pid_, tid));
  if (!shared && breakpoints_) {
    try {
      breakpoints_->restore_into(ProcessMemory::open(tid));
    } catch (const std::exception&) {
      // Gone already: nothing to restore.
    }
  }
  detach(tid);
}

void PtraceDebugger::on_exec() {
  // The image is replaced: our int3 bytes and the scratch area went with it,
  // and the database no longer describes the process. Only the leader's thread
  // id survives an exec.
  breakpoints_.reset();
  out_of_line_.reset();
  trap_action_.reset();
  threads_.clear();
  Thread& thread = threads_[pid_];
  if (suspending_ && interrupt(pid_)) thread.interrupting = true;
}

std::optional<DebugEvent> PtraceDebugger::on_thread_end(pid_t tid, WaitStatus status) {
  if (tid == pid_) {
    DebugEvent event{DebugEvent::Kind::exited, 0, 0, exit_code_of(status)};
    forget_process();
    return event;
  }
  auto it = threads_.find(tid);
  if (it->second.stepping && breakpoints_) breakpoints_->lower(*it->second.stepping);
  threads_.erase(it);
  return suspension_complete();
}

std::optional<DebugEvent> PtraceDebugger::suspension_complete() {
  if (!suspending_) return std::nullopt;
  for (const auto& [tid, thread] : threads_) {
    if (thread.interrupting) return std::nullopt;
  }
  suspending_ = false;
  return DebugEvent{DebugEvent::Kind::suspended};
}

void PtraceDebugger::run(pid_t tid, Thread& thread, Resume how, int sig) {
  if (world_stopped_) {
    thread.parked = Parked{how, sig};
    return;
  }
  thread.stopped = false;
  resume_thread(tid, how, sig);
}

void PtraceDebugger::keep_going(pid_t tid, Thread& thread, int sig) {
  run(tid, thread, thread.stepping ? Resume::single_step : Resume::cont, sig);
}

void PtraceDebugger::kill_on_interrupt() {
  if (!killed_ && pid_ > 0 && interrupt_count() > 0) {
    ::kill(pid_, SIGKILL);
    killed_ = true;
  }
}

void PtraceDebugger::forget_process() {
  pid_ = -1;
  bias_ = 0;
  attached_ = false;
  wide_ = true;
  killed_ = false;
  suspending_ = false;
  world_stopped_ = false;
  breakpoints_.reset();
  out_of_line_.reset();
  trap_action_.reset();
  threads_.clear();
  unclaimed_.clear();
  expected_.clear();
}

}  // namespace brenk
