/*
 * Condenses a debugger's exit event and the host's own state into one of four endings, from which
 * the exit status and the closing line both follow.
 */
#include "cli/program_end.hpp"

#include <csignal>
#include <cstring>

namespace brenk {

namespace {

std::string signal_text(int sig) {
  const char* name = ::strsignal(sig);
  return "signal " + std::to_string(sig) + (name ? " (" + std::string(name) + ")" : "");
}

}  // namespace

// The order of the tests matters: an interrupt on an attached program means detached, whatever
// signal the event carries.
ProgramEnd ProgramEnd::from_event(const DebugEvent& event, std::optional<int> interrupt,
                                  bool attached) {
  if (interrupt && attached) return ProgramEnd{How::detached, 0, 0};
  // Killed after the interrupt: by us, or by the terminal's own signal.
  if (interrupt && event.signal != 0) return ProgramEnd{How::interrupted, 0, *interrupt};
  if (event.signal != 0) return ProgramEnd{How::killed, 0, event.signal};
  // Also reached after an interrupt when the event carries no signal: a program that exited by
  // itself keeps its own status.
  return ProgramEnd{How::exited, event.exit_code, 0};
}

int ProgramEnd::exit_status() const {
  switch (how) {
    case How::exited:
      // An exit status has eight bits, so 256 becomes 0.
      return code & 0xFF;
    case How::killed:
    case How::interrupted:
      // For an interrupted program this is the host's signal: SIGINT gives 130 even when SIGKILL
      // ended the program.
      return 128 + signal;
    case How::detached:
      return 0;
  }
  return 1;
}

std::string ProgramEnd::describe(const std::string& name, int pid) const {
  switch (how) {
    case How::exited:
      return code == 0 ? std::string() : name + " exited with status " + std::to_string(code);
    case How::killed:
      return name + " was killed by " + signal_text(signal);
    case How::interrupted:
      return name + " was stopped: the profiler got " + signal_text(signal);
    case How::detached:
      return "detached from " + name + " (process " + std::to_string(pid) +
             "), which keeps running";
  }
  return {};
}

}  // namespace brenk
