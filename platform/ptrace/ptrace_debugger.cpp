#include "ptrace_debugger.hpp"

#include <linux/kcmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "argument_text.hpp"
#include "aux_vector.hpp"
#include "child_launch.hpp"
#include "interrupt.hpp"
#include "out_of_line_code.hpp"
#include "ptrace_ops.hpp"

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

bool is_fault_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
         sig == SIGSYS;
}

bool is_syscall_instruction(const std::uint8_t (&code)[2]) {
  return (code[0] == 0x0F && (code[1] == 0x05 || code[1] == 0x34)) ||
         (code[0] == 0xCD && code[1] == 0x80);
}

bool is_thread_of(pid_t pid, pid_t tid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  return ::access(path.c_str(), F_OK) == 0;
}

// Whether two processes share their memory. When the kernel cannot tell, they
// are taken to share it: their memory is then left alone.
bool shares_memory(pid_t a, pid_t b) {
  long order = ::syscall(SYS_kcmp, a, b, KCMP_VM, 0, 0);
  return order == 0 || order < 0;
}

int exit_code_of(WaitStatus status) {
  return status.type() == WaitStatus::Type::exited ? status.exit_code() : 128 + status.fatal_sig();
}

}  // namespace

PtraceDebugger::PtraceDebugger(PtraceOptions options) : options_(std::move(options)) {}

PtraceDebugger::~PtraceDebugger() {
  if (pid_ < 0) return;
  try {
    kill_and_reap();
  } catch (const std::exception&) {
    // Nothing more to do: the kernel kills the tracee when we exit anyway.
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
    LaunchedChild child = launch_stopped(exec_path, argv, dir);
    pid_ = child.pid;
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
    if (!run_to_exec(child, path, dir, error)) {
      forget_process();
      return false;
    }
    threads_[pid_] = Thread{};
    arm_new_image(breakpoints);
    resume_thread(pid_, Resume::cont);
    return true;
  } catch (const std::exception& e) {
    error = "cannot start " + path + ": " + e.what();
    if (pid_ > 0) kill_and_reap();
    forget_process();
    return false;
  }
}

bool PtraceDebugger::run_to_exec(const LaunchedChild& child, const std::string& path,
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
      case WaitStatus::Type::interrupt_stop:
        resume_thread(pid_, Resume::cont);
        break;
      case WaitStatus::Type::signal_stop:
        // The child's own SIGSTOP is ours; anything else is the program's.
        resume_thread(pid_, Resume::cont, status.stop_sig() == SIGSTOP ? 0 : status.stop_sig());
        break;
    }
  }
}

void PtraceDebugger::arm_new_image(const std::vector<ea_t>& breakpoints) {
  bool wide = read_cs(pid_) != compat_user_cs;
  bias_ = options_.pie ? read_entry_point(pid_, wide) - options_.link_entry : 0;
  breakpoints_.emplace(ProcessMemory::open(pid_));
  std::vector<RemoteAddress> addresses;
  addresses.reserve(breakpoints.size());
  for (ea_t ea : breakpoints) addresses.push_back(to_runtime(ea));
  // An address that cannot hold a breakpoint stays unarmed, as insert_breakpoint
  // would answer for it.
  breakpoints_->insert_many(addresses);

  // Room for the displaced instructions of the breakpoints to come; without it
  // (or in a 32-bit process) breakpoints are stepped over in place.
  if (!wide || !options_.out_of_line) return;
  std::uint64_t size = std::clamp<std::uint64_t>(
      (64 * (breakpoints.size() + 4096) + scratch_granule - 1) / scratch_granule * scratch_granule,
      min_scratch, max_scratch);
  try {
    if (auto base = map_scratch_near_image(pid_, breakpoints_->memory(), size)) {
      out_of_line_.emplace(*base, size);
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
    if (!thread.held && !thread.interrupting && interrupt(tid)) thread.interrupting = true;
    waiting = waiting || thread.interrupting;
  }
  if (waiting) {
    suspending_ = true;
  } else {
    pending_.push_back(DebugEvent{DebugEvent::Kind::suspended});
  }
}

void PtraceDebugger::resume() {
  for (auto& [tid, thread] : threads_) {
    if (!thread.held) continue;
    thread.held = false;
    try {
      if (thread.step_from) {
        RemoteAddress at = *thread.step_from;
        thread.step_from.reset();
        leave_breakpoint(tid, thread, at);
      }
      keep_going(tid, thread);
    } catch (const std::system_error& e) {
      // Killed while stopped: waitpid reports its end.
      if (e.code() != std::errc::no_such_process) throw;
    }
  }
}

void PtraceDebugger::leave_breakpoint(pid_t tid, Thread& thread, RemoteAddress at) {
  std::optional<RemoteAddress> moved;
  // A breakpoint removed while the thread stood there leaves nothing to pass.
  if (breakpoints_ && breakpoints_->contains(at)) {
    if (out_of_line_) moved = out_of_line_->resume_point(at, *breakpoints_);
    if (!moved) {
      breakpoints_->lift(at);
      thread.stepping = at;
    }
  }
  write_pc(tid, moved.value_or(at));
}

std::optional<DebugEvent> PtraceDebugger::wait_event() {
  for (;;) {
    if (!pending_.empty()) {
      DebugEvent event = pending_.front();
      pending_.pop_front();
      return event;
    }
    if (pid_ < 0) return std::nullopt;
    kill_on_interrupt();
    WaitResult r = wait_for(-1);
    if (r.outcome == WaitResult::Outcome::interrupted) continue;
    if (r.outcome != WaitResult::Outcome::status) {
      // Reaped behind our back: its exit status is lost.
      forget_process();
      return DebugEvent{DebugEvent::Kind::exited, 0, 0, -1};
    }
    try {
      if (auto event = handle(r.tid, r.status)) return event;
    } catch (const std::system_error& e) {
      // Killed between its stop and our look at it: waitpid reports its end.
      if (e.code() != std::errc::no_such_process) throw;
    }
  }
}

std::optional<DebugEvent> PtraceDebugger::handle(pid_t tid, WaitStatus status) {
  auto it = threads_.find(tid);
  if (it == threads_.end()) {
    if (status.type() == WaitStatus::Type::exited || status.type() == WaitStatus::Type::killed) {
      unclaimed_.erase(tid);  // a thread gone with an exec, or a task let go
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
  switch (status.type()) {
    case WaitStatus::Type::exited:
    case WaitStatus::Type::killed:
      return on_thread_end(tid, status);
    case WaitStatus::Type::signal_stop:
      return on_signal(tid, thread, status.stop_sig());
    case WaitStatus::Type::group_stop:
    case WaitStatus::Type::interrupt_stop:
      return on_stop_trap(tid, thread, status);
    case WaitStatus::Type::ptrace_event:
      on_ptrace_event(tid, thread, status.ptrace_event());
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<DebugEvent> PtraceDebugger::on_signal(pid_t tid, Thread& thread, int sig) {
  if (sig == SIGTRAP) {
    siginfo_t info = signal_info(tid);
    if (info.si_code == SI_KERNEL) {
      RemoteAddress at = read_pc(tid) - 1;
      if (thread.stepping && *thread.stepping == at) {
        // The stepped instruction is an int3 of the program's own.
        finish_step(tid, thread, SIGTRAP);
        return std::nullopt;
      }
      if (breakpoints_ && breakpoints_->contains(at)) {
        // The pc stays one past the int3 until resume() says where to go on.
        thread.held = true;
        thread.step_from = at;
        return DebugEvent{DebugEvent::Kind::breakpoint, to_database(at), tid};
      }
      if (breakpoints_ && breakpoints_->ever_held(at)) {
        // Taken before the breakpoint was removed: run the original instruction.
        write_pc(tid, at);
        keep_going(tid, thread);
        return std::nullopt;
      }
    } else if (thread.stepping && info.si_code > 0) {
      finish_step(tid, thread, 0);
      return std::nullopt;
    }
  }
  if (!thread.stepping) {
    resume_thread(tid, Resume::cont, sig);
  } else if (defers_signal(tid, thread, sig)) {
    thread.deferred.push_back(sig);
    resume_thread(tid, Resume::single_step);
  } else {
    finish_step(tid, thread, sig);
  }
  return std::nullopt;
}

bool PtraceDebugger::defers_signal(pid_t tid, const Thread& thread, int sig) {
  // A fault of the stepped instruction itself must be delivered there.
  if (is_fault_signal(sig) && signal_info(tid).si_code > 0) return false;
  // The instruction ran (a system call it made was interrupted): the step is over.
  if (read_pc(tid) != *thread.stepping) return false;
  // A system call could block for as long as the signal is held back.
  std::uint8_t code[2];
  if (!breakpoints_ || !breakpoints_->memory().read(*thread.stepping, code)) return false;
  return !is_syscall_instruction(code);
}

void PtraceDebugger::finish_step(pid_t tid, Thread& thread, int sig) {
  if (breakpoints_) breakpoints_->lower(*thread.stepping);
  thread.stepping.reset();
  std::vector<int> deferred = std::move(thread.deferred);
  thread.deferred.clear();
  auto next = deferred.begin();
  if (sig == 0 && next != deferred.end()) sig = *next++;
  // Only one signal goes with the restart; the others are sent again.
  for (; next != deferred.end(); ++next) ::syscall(SYS_tgkill, pid_, tid, *next);
  resume_thread(tid, Resume::cont, sig);
}

std::optional<DebugEvent> PtraceDebugger::on_stop_trap(pid_t tid, Thread& thread,
                                                       WaitStatus status) {
  if (thread.interrupting) {
    thread.interrupting = false;
    thread.held = true;
    return suspension_complete();
  }
  if (status.type() == WaitStatus::Type::group_stop) {
    // The program stopped itself (SIGSTOP, SIGTSTP, ...): it stays stopped until
    // SIGCONT, as it would without us.
    resume_thread(tid, Resume::listen);
  } else {
    keep_going(tid, thread);
  }
  return std::nullopt;
}

void PtraceDebugger::on_ptrace_event(pid_t tid, Thread& thread, int event) {
  switch (event) {
    case PTRACE_EVENT_EXEC:
      on_exec();
      resume_thread(pid_, Resume::cont);
      return;
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK: {
      auto child = static_cast<pid_t>(event_message(tid));
      TaskKind kind = event == PTRACE_EVENT_FORK    ? TaskKind::fork
                      : event == PTRACE_EVENT_VFORK ? TaskKind::vfork
                                                    : TaskKind::thread_or_clone;
      if (unclaimed_.erase(child) > 0) {
        on_new_task(child, kind);
      } else {
        expected_[child] = kind;
      }
      keep_going(tid, thread);
      return;
    }
    default:
      keep_going(tid, thread);
      return;
  }
}

void PtraceDebugger::on_new_task(pid_t tid, TaskKind kind) {
  if (kind == TaskKind::thread_or_clone && is_thread_of(pid_, tid)) {
    Thread thread;
    // Born while the others are being suspended: it stays with them.
    thread.held = suspending_;
    threads_.emplace(tid, thread);
    if (!thread.held) resume_thread(tid, Resume::cont);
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
  // The image is replaced: our int3 bytes went with it, and the database no
  // longer describes the process. Only the leader's thread id survives an exec.
  breakpoints_.reset();
  out_of_line_.reset();
  threads_.clear();
  Thread thread;
  if (suspending_ && interrupt(pid_)) thread.interrupting = true;
  threads_.emplace(pid_, thread);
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

void PtraceDebugger::keep_going(pid_t tid, const Thread& thread, int sig) {
  resume_thread(tid, thread.stepping ? Resume::single_step : Resume::cont, sig);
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
  killed_ = false;
  suspending_ = false;
  breakpoints_.reset();
  out_of_line_.reset();
  threads_.clear();
  unclaimed_.clear();
  expected_.clear();
}

}  // namespace brenk
