// The decision log: with BRENK_DEBUG=1, a line on standard error for each stop
// saying what the debugger did with it; nothing otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixture_programs.hpp"
#include "ptrace/ptrace_debugger.hpp"

namespace brenk {
namespace {

// BRENK_DEBUG set to `value` (null: unset) while the guard lives.
class DebugSetting {
 public:
  explicit DebugSetting(const char* value) {
    // The old value is copied because the pointer from getenv may not survive the setenv below. If
    // the variable was unset, saved_ stays empty and the destructor unsets it again.
    if (const char* old = ::getenv("BRENK_DEBUG")) saved_ = old;
    value ? ::setenv("BRENK_DEBUG", value, 1) : ::unsetenv("BRENK_DEBUG");
  }
  ~DebugSetting() {
    saved_ ? ::setenv("BRENK_DEBUG", saved_->c_str(), 1) : ::unsetenv("BRENK_DEBUG");
  }

 private:
  std::optional<std::string> saved_;
};

// Runs the tracee with `args` to its end, resuming after each hit, while
// standard error goes to a file (and the tracee's output nowhere). Answers the
// lines written there.
std::vector<std::string> run_logged(const char* debug, const char* args, bool out_of_line,
                                    const std::vector<ea_t>& breakpoints) {
  std::FILE* file = std::tmpfile();
  // Output still in the buffers has to leave before descriptors 1 and 2 are redirected, or it
  // would end up in /dev/null or among the captured lines.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::dup2(::fileno(file), 2);
  {
    // Declared before the debugger and so destroyed after it: the variable holds its value for the
    // debugger's whole life. The block also ends before standard error is put back, so lines
    // written while the debugger is torn down are still captured.
    DebugSetting setting(debug);
    PtraceDebugger debugger(PtraceOptions{false, fixture::tracee.entry, {}, out_of_line});
    std::string error;
    if (debugger.start(fixture::tracee.path, args, "", breakpoints, error)) {
      // Ends on an exit event or when no event comes; the exit event itself is not resumed.
      for (std::optional<DebugEvent> event = debugger.wait_event();
           event && event->kind != DebugEvent::Kind::exited; event = debugger.wait_event()) {
        debugger.resume();
      }
    } else {
      ADD_FAILURE() << error;
    }
  }
  ::dup2(saved_out, 1);
  ::dup2(saved, 2);
  for (int fd : {saved_out, saved, null}) ::close(fd);
  std::vector<std::string> lines;
  // The duplicated descriptor shares its file position with `file`, which the writes have left at
  // the end.
  std::rewind(file);
  // fgets keeps the newline, which count() relies on. A line longer than 1023 characters would be
  // stored in pieces.
  char line[1024];
  while (std::fgets(line, sizeof line, file)) lines.emplace_back(line);
  std::fclose(file);
  return lines;
}

std::string address(ea_t ea) {
  std::ostringstream text;
  text << "0x" << std::hex << ea;
  return text.str();
}

// The lines that end with `decision`.
int count(const std::vector<std::string>& lines, const std::string& decision) {
  int n = 0;
  for (const std::string& line : lines) {
    // The size test keeps the subtraction from wrapping below zero on short lines. The extra 1
    // skips the newline: for a 50-character line and a 20-character decision, characters 29 to 48
    // are compared.
    if (line.rfind("brenk-debug: tid ", 0) == 0 && line.size() >= decision.size() + 1 &&
        line.compare(line.size() - decision.size() - 1, decision.size(), decision) == 0) {
      ++n;
    }
  }
  return n;
}

TEST(DecisionLog, SaysWhatTheDebuggerDidWithEachStop) {
  const fixture::Program& p = fixture::tracee;
  const std::string tick = address(p.tick);
  struct Case {
    const char* args;
    bool out_of_line;
    std::vector<ea_t> breakpoints;
    std::vector<std::pair<std::string, int>> decisions;  // a line's end, and how many such lines
  };
  // The first two cases run the same program and differ in out_of_line, which changes the expected
  // ending from "passed out of line" to "stepped in place". A decision that begins with " at "
  // matches whatever the line says before it.
  const Case cases[] = {
      {"loop 3",
       true,
       {p.tick},
       {{"SIGTRAP at " + tick + ": breakpoint, held", 3},
        {" at " + tick + ": passed out of line", 3}}},
      {"loop 3", false, {p.tick}, {{" at " + tick + ": stepped in place", 3}}},
      {"threads 2 5",
       false,
       {p.tick},
       {{" at " + tick + ": stepped in place, every other thread stopped", 10},
        {"SIGTRAP: step over " + tick + " done, the others go on", 10}}},
      {"signals 4",
       true,
       {p.on_signal, p.on_trap, p.own_int3},
       {{"signal " + std::to_string(SIGUSR1) + " passed on", 4},
        {"SIGTRAP: the program's own, passed on", 1},
        {" at " + address(p.own_int3) + ": the program's own int3, SIGTRAP passed on", 1}}},
      {"fork 2", true, {p.tick}, {{"fork child: bytes removed, detached", 1}}},
      {"spawn 1",
       true,
       {p.tick},
       {{"vfork child: shares our memory, traced until it execs or exits", 1},
        {"exec of a task that shared our memory: detached, runs the new program", 1}}},
      {"vfork 2",
       false,
       {p.tick},
       {{"SIGTRAP at " + tick + ": breakpoint of a task sharing our memory, not reported", 6},
        {"runs in our memory: waits for its exec or end, stopped", 2}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = run_logged("1", c.args, c.out_of_line, c.breakpoints);
    for (const auto& [decision, expected] : c.decisions) {
      // Counts are exact, so a decision logged twice fails just as a missing one does. Lines that
      // match no listed decision are ignored.
      EXPECT_EQ(count(lines, decision), expected) << c.args << ": " << decision;
    }
  }
}

TEST(DecisionLog, IsSilentUnlessSwitchedOn) {
  // An unset variable, "0" and the empty string all have to leave the log off.
  for (const char* debug : {static_cast<const char*>(nullptr), "0", ""}) {
    std::vector<std::string> lines = run_logged(debug, "loop 3", true, {fixture::tracee.tick});
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector. Any captured line fails the test, whatever its prefix.
    EXPECT_TRUE(lines.empty()) << (debug ? debug : "unset") << ": " << lines.front();
  }
}

}  // namespace
}  // namespace brenk
