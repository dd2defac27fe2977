// The debugger's decision log: with BRENK_DEBUG=1 in the environment, one line
// on standard error for each stop, saying what the debugger did with it, e.g.
//   brenk-debug: tid 1234 SIGTRAP at 0x401000: breakpoint, held
// Off, a note costs one test of a flag read once, when the log was made.
#pragma once

#include <sys/types.h>

namespace brenk {

class DecisionLog {
 public:
  // On when BRENK_DEBUG is "1".
  static DecisionLog from_environment();
  // Writes its lines to the file descriptor `fd` when `on`.
  explicit DecisionLog(bool on, int fd = 2) : on_(on), fd_(fd) {}

  bool on() const { return on_; }

  // "brenk-debug: tid TID " and the printf-style text, as one line. The
  // arguments are ints, unsigned long longs and C strings.
  template <typename... Args>
  void note(pid_t tid, const char* format, Args... args) const {
    if (on_) write_line(tid, format, args...);
  }

 private:
  void write_line(pid_t tid, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  bool on_;
  int fd_;
};

}  // namespace brenk
