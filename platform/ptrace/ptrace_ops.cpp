/*
 * Turns ptrace and waitpid results into return values or exceptions. Most requests go through
 * ptrace_checked, which throws when the call fails. Requests that let a thread go or interrupt it
 * go through restart, which reports a vanished thread as false and throws on any other error.
 * step_instruction combines these with wait_for to run one instruction. errno carries the failure
 * between the layers, so it must be read before another call can change it.
 */
#include "ptrace/ptrace_ops.hpp"

#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

namespace brenk {

namespace {

const char* request_name(__ptrace_request request) {
  switch (request) {
    case PTRACE_SEIZE:
      return "PTRACE_SEIZE";
    case PTRACE_CONT:
      return "PTRACE_CONT";
    case PTRACE_SINGLESTEP:
      return "PTRACE_SINGLESTEP";
    case PTRACE_LISTEN:
      return "PTRACE_LISTEN";
    case PTRACE_INTERRUPT:
      return "PTRACE_INTERRUPT";
    case PTRACE_DETACH:
      return "PTRACE_DETACH";
    case PTRACE_GETSIGINFO:
      return "PTRACE_GETSIGINFO";
    case PTRACE_SETSIGINFO:
      return "PTRACE_SETSIGINFO";
    case PTRACE_GETEVENTMSG:
      return "PTRACE_GETEVENTMSG";
    case PTRACE_PEEKUSER:
      return "PTRACE_PEEKUSER";
    case PTRACE_POKEUSER:
      return "PTRACE_POKEUSER";
    case PTRACE_GETREGS:
      return "PTRACE_GETREGS";
    case PTRACE_SETREGS:
      return "PTRACE_SETREGS";
    default:
      return "ptrace";
  }
}

// The generic category keeps the errno comparable to std::errc: stop_other_threads recognises
// ESRCH as no_such_process this way. The text reads like "PTRACE_CONT on thread 42".
[[noreturn]] void throw_errno(int err, __ptrace_request request, pid_t tid) {
  throw std::system_error(err, std::generic_category(),
                          std::string(request_name(request)) + " on thread " + std::to_string(tid));
}

// A restart request that tolerates a thread which has just disappeared.
bool restart(__ptrace_request request, pid_t tid, int sig) {
  // ptrace takes the signal number in its pointer-sized data argument; 0 delivers nothing.
  if (ptrace_call(request, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig))) == 0) {
    return true;
  }
  if (errno == ESRCH) return false;
  throw_errno(errno, request, tid);
}

// The register block comes first in the kernel's user area, so an offset within user_regs_struct
// serves directly: rip follows sixteen 8-byte registers, giving 128.
void* user_offset(std::size_t offset) { return reinterpret_cast<void*>(offset); }

}  // namespace

long ptrace_call(__ptrace_request request, pid_t tid, void* addr, void* data) noexcept {
  return ::ptrace(request, tid, addr, data);
}

long ptrace_checked(__ptrace_request request, pid_t tid, void* addr, void* data) {
  // PEEKUSER answers the word itself, so -1 is only a failure when errno says so.
  errno = 0;
  long result = ptrace_call(request, tid, addr, data);
  if (result == -1 && errno != 0) throw_errno(errno, request, tid);
  return result;
}

void seize(pid_t tid, unsigned options) {
  ptrace_checked(PTRACE_SEIZE, tid, nullptr,
                 reinterpret_cast<void*>(static_cast<unsigned long>(options)));
}

bool resume_thread(pid_t tid, Resume how, int sig) {
  switch (how) {
    case Resume::cont:
      return restart(PTRACE_CONT, tid, sig);
    case Resume::single_step:
      return restart(PTRACE_SINGLESTEP, tid, sig);
    case Resume::listen:
      // Listening leaves the thread stopped and delivers nothing, so the caller's `sig` is dropped
      // here.
      return restart(PTRACE_LISTEN, tid, 0);
  }
  return false;
}

bool interrupt(pid_t tid) { return restart(PTRACE_INTERRUPT, tid, 0); }

bool detach(pid_t tid, int sig) { return restart(PTRACE_DETACH, tid, sig); }

int try_seize(pid_t tid, unsigned options) noexcept {
  if (ptrace_call(PTRACE_SEIZE, tid, nullptr,
                  reinterpret_cast<void*>(static_cast<unsigned long>(options))) == 0) {
    return 0;
  }
  return errno;
}

siginfo_t signal_info(pid_t tid) {
  siginfo_t info{};
  ptrace_checked(PTRACE_GETSIGINFO, tid, nullptr, &info);
  return info;
}

void set_signal_info(pid_t tid, const siginfo_t& info) {
  // ptrace wants a mutable pointer, but this request only reads from it.
  ptrace_checked(PTRACE_SETSIGINFO, tid, nullptr, const_cast<siginfo_t*>(&info));
}

unsigned long event_message(pid_t tid) {
  unsigned long message = 0;
  ptrace_checked(PTRACE_GETEVENTMSG, tid, nullptr, &message);
  return message;
}

RemoteAddress read_pc(pid_t tid) {
  long pc =
      ptrace_checked(PTRACE_PEEKUSER, tid, user_offset(offsetof(user_regs_struct, rip)), nullptr);
  return {static_cast<std::uint64_t>(pc)};
}

void write_pc(pid_t tid, RemoteAddress pc) {
  ptrace_checked(PTRACE_POKEUSER, tid, user_offset(offsetof(user_regs_struct, rip)),
                 reinterpret_cast<void*>(pc.value));
}

std::uint64_t read_cs(pid_t tid) {
  return static_cast<std::uint64_t>(
      ptrace_checked(PTRACE_PEEKUSER, tid, user_offset(offsetof(user_regs_struct, cs)), nullptr));
}

user_regs_struct read_registers(pid_t tid) {
  user_regs_struct regs{};
  ptrace_checked(PTRACE_GETREGS, tid, nullptr, &regs);
  return regs;
}

void write_registers(pid_t tid, const user_regs_struct& regs) {
  ptrace_checked(PTRACE_SETREGS, tid, nullptr, const_cast<user_regs_struct*>(&regs));
}

StepOutcome step_instruction(pid_t tid, std::vector<int>& held_signals) {
  for (;;) {
    // No signal is passed on, so whatever the last stop reported is suppressed and survives only
    // in `held_signals`.
    if (!resume_thread(tid, Resume::single_step)) return StepOutcome::ended;
    WaitResult r = wait_for(tid);
    while (r.outcome == WaitResult::Outcome::interrupted) r = wait_for(tid);
    if (r.outcome != WaitResult::Outcome::status) return StepOutcome::ended;
    WaitStatus status = r.status;
    if (status.type() == WaitStatus::Type::exited || status.type() == WaitStatus::Type::killed) {
      return StepOutcome::ended;
    }
    // Such a stop does not show that the instruction ran, so the loop steps again and records
    // nothing.
    if (status.type() != WaitStatus::Type::signal_stop) continue;
    int sig = status.stop_sig();
    const int code = signal_info(tid).si_code;
    // A positive si_code means the kernel raised the signal. A finished step gives TRAP_TRACE (2),
    // whereas a SIGTRAP sent with tgkill carries SI_TKILL (-6) and is held like any other signal.
    if (sig == SIGTRAP && code > 0) return StepOutcome::stepped;
    if (is_fault_signal(sig) && code > 0) return StepOutcome::faulted;
    // Arrival order is kept, duplicates included; delivering them later is up to the caller.
    held_signals.push_back(sig);
  }
}

WaitResult wait_for(pid_t tid, int flags) {
  int raw = 0;
  // __WALL also covers clone children, which a plain waitpid would pass over.
  pid_t got = ::waitpid(tid, &raw, flags | __WALL);
  if (got > 0) return {WaitResult::Outcome::status, got, WaitStatus(raw)};
  // Zero comes back only when `flags` contains WNOHANG.
  if (got == 0) return {WaitResult::Outcome::none_ready};
  // Not retried here, so each caller decides whether an interruption matters; step_instruction
  // simply waits again.
  if (errno == EINTR) return {WaitResult::Outcome::interrupted};
  if (errno == ECHILD) return {WaitResult::Outcome::no_children};
  throw std::system_error(errno, std::generic_category(), "waitpid");
}

}  // namespace brenk
