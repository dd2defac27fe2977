// What waitpid reported about a traced thread, decoded once.
#pragma once

#include <string>

namespace brenk {

class WaitStatus {
 public:
  enum class Type {
    exited,          // the thread ended with an exit status
    killed,          // a signal ended it
    signal_stop,     // signal-delivery stop: a signal is about to be delivered
    group_stop,      // stop trap of a job-control stop (SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU)
    interrupt_stop,  // stop trap without a job-control stop: PTRACE_INTERRUPT, a new task, SIGCONT
    ptrace_event,    // a PTRACE_EVENT_* stop other than the stop trap (exec, clone, fork, ...)
  };

  explicit WaitStatus(int raw) : raw_(raw) {}

  Type type() const;
  // The exit status of an `exited` thread.
  int exit_code() const;
  // The signal that ended a `killed` thread.
  int fatal_sig() const;
  // How an `exited` or `killed` thread ended, as a shell tells it: the exit
  // status, or 128 + the signal.
  int end_code() const;
  // How an `exited` or `killed` thread ended, in words: "exit status 3",
  // "killed by signal 11 (Segmentation fault)".
  std::string end_text() const;
  // The signal of a stop: the one to deliver (signal_stop), the job-control signal
  // (group_stop), SIGTRAP for the other stops.
  int stop_sig() const;
  // The PTRACE_EVENT_* number of a `ptrace_event` or a stop trap; 0 otherwise.
  int ptrace_event() const;

  int raw() const { return raw_; }

 private:
  int raw_;
};

// A signal the kernel raises for a fault of the instruction a thread executes
// (when its si_code is positive): SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS.
bool is_fault_signal(int sig);

}  // namespace brenk
