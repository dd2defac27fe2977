/*
 * Interprets the raw status integer of waitpid for a ptrace-traced thread. type() rules out the
 * two endings first and then splits the stops by the event number in bits 16 to 23. The other
 * accessors answer a neutral value (-1 or 0) when the status is not of their sort, so they can be
 * called before type() is known.
 */
#include "ptrace/wait_status.hpp"

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>

namespace brenk {

namespace {

bool is_job_control_signal(int sig) {
  return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

}  // namespace

// 0x80137f is a stop (low byte 0x7f) with signal 0x13, SIGSTOP, and event 0x80, PTRACE_EVENT_STOP:
// a group_stop. With signal 5, SIGTRAP, the same event is an interrupt_stop.
WaitStatus::Type WaitStatus::type() const {
  if (WIFEXITED(raw_)) return Type::exited;
  if (WIFSIGNALED(raw_)) return Type::killed;
  switch (ptrace_event()) {
    case 0:
      return Type::signal_stop;
    case PTRACE_EVENT_STOP:
      return is_job_control_signal(stop_sig()) ? Type::group_stop : Type::interrupt_stop;
    default:
      return Type::ptrace_event;
  }
}

bool is_fault_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
         sig == SIGSYS;
}

int WaitStatus::exit_code() const { return WIFEXITED(raw_) ? WEXITSTATUS(raw_) : -1; }

int WaitStatus::fatal_sig() const { return WIFSIGNALED(raw_) ? WTERMSIG(raw_) : 0; }

// Exit status 3 gives 3, signal 11 gives 139. The status must be an ending: a stop has no fatal
// signal to add.
int WaitStatus::end_code() const {
  return type() == Type::exited ? exit_code() : 128 + fatal_sig();
}

std::string WaitStatus::end_text() const {
  if (type() == Type::exited) return "exit status " + std::to_string(exit_code());
  // strsignal may answer null, from which no std::string can be built.
  const char* name = ::strsignal(fatal_sig());
  return "killed by signal " + std::to_string(fatal_sig()) +
         (name ? " (" + std::string(name) + ")" : "");
}

int WaitStatus::stop_sig() const { return WIFSTOPPED(raw_) ? WSTOPSIG(raw_) : 0; }

int WaitStatus::ptrace_event() const { return WIFSTOPPED(raw_) ? (raw_ >> 16) & 0xff : 0; }

}  // namespace brenk
