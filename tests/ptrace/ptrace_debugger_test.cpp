#include "ptrace/ptrace_debugger.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixture_build.hpp"
#include "fixture_programs.hpp"

namespace brenk {
namespace {

constexpr ea_t unmapped = 0xFFFFF000;

// A file that stands in for standard output while a program is started: the
// program inherits it.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) {}
  ~CapturedOutput() { std::fclose(file_); }

  // Points our standard output at the file until the guard goes away.
  class Redirect {
   public:
    explicit Redirect(const CapturedOutput& output) {
      std::fflush(stdout);
      saved_ = ::dup(1);
      ::dup2(::fileno(output.file_), 1);
    }
    ~Redirect() {
      ::dup2(saved_, 1);
      ::close(saved_);
    }

   private:
    int saved_;
  };

  std::string text() const {
    std::string text;
    std::rewind(file_);
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* file_;
};

struct RunResult {
  bool started = false;
  std::string error;
  pid_t pid = -1;
  std::uint64_t bias = 0;
  std::map<ea_t, int> hits;
  std::set<thid_t> threads;
  std::optional<int> exit_code;
  int signal = 0;  // the signal that ended it, if one did
  std::string output;
};

// Runs `program` to its end, resuming after every breakpoint.
RunResult run_to_end(const fixture::Program& program, bool pie, const std::string& args,
                     const std::vector<ea_t>& breakpoints,
                     std::vector<std::string> default_args = {}, bool out_of_line = true) {
  PtraceDebugger debugger(PtraceOptions{pie, program.entry, std::move(default_args), out_of_line});
  CapturedOutput output;
  RunResult result;
  {
    CapturedOutput::Redirect redirect(output);
    result.started = debugger.start(program.path, args, "", breakpoints, result.error);
  }
  result.pid = debugger.pid();
  result.bias = debugger.load_bias();
  while (result.started) {
    std::optional<DebugEvent> event = debugger.wait_event();
    if (!event) break;
    if (event->kind == DebugEvent::Kind::exited) {
      result.exit_code = event->exit_code;
      result.signal = event->signal;
      break;
    }
    if (event->kind == DebugEvent::Kind::breakpoint) {
      ++result.hits[event->address];
      result.threads.insert(event->thread);
    }
    debugger.resume();
  }
  result.output = output.text();
  return result;
}

using testing::Build;

class EveryBuild : public ::testing::TestWithParam<Build> {
 protected:
  const fixture::Program& program() const { return *GetParam().program; }
  RunResult run(const std::string& args, const std::vector<ea_t>& breakpoints) const {
    return run_to_end(program(), GetParam().pie, args, breakpoints, {}, GetParam().out_of_line);
  }
};

TEST_P(EveryBuild, CountsEveryHitAndLeavesTheProgramAlone) {
  RunResult r = run("loop 1000", {program().tick, unmapped});

  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.hits, (std::map<ea_t, int>{{program().tick, 1000}}));
  EXPECT_EQ(r.threads, std::set<thid_t>{r.pid});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "sum 499500\n");
  EXPECT_EQ(r.bias != 0, GetParam().pie);
}

TEST_P(EveryBuild, CarriesOutEveryKindOfDisplacedInstruction) {
  const fixture::Program& p = program();
  const std::map<ea_t, int> expected{
      {p.shape_load, 20},  {p.shape_lea, 20},   {p.shape_jcc, 20},   {p.shape_call, 20},
      {p.shape_jrcxz, 20}, {p.shape_icall, 20}, {p.shape_mcall, 20}, {p.shape_jmp, 20},
      {p.shape_ret, 20},   {p.shape_add, 60},
  };
  std::vector<ea_t> breakpoints;
  for (const auto& [ea, count] : expected) breakpoints.push_back(ea);

  RunResult r = run("shapes 20", breakpoints);

  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.hits, expected);
  EXPECT_EQ(r.exit_code, 0);  // the program checks its own results
}

TEST_P(EveryBuild, HandledSignalsAndTheProgramsOwnTrapsReachTheHandler) {
  // on_signal handles 4 SIGUSR1; on_trap a raised SIGTRAP and then the
  // program's own int3, which holds a breakpoint too. The breakpoint in on_trap
  // traps while SIGTRAP is blocked: without the action put back, the second
  // SIGTRAP would kill the program.
  const fixture::Program& p = program();
  RunResult r = run("signals 4", {p.on_signal, p.on_trap, p.own_int3});

  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.hits, (std::map<ea_t, int>{{p.on_signal, 4}, {p.on_trap, 2}, {p.own_int3, 1}}));
  EXPECT_EQ(r.exit_code, 6);
}

TEST_P(EveryBuild, ThreadsForkedAndSpawnedChildrenRunToTheirEnd) {
  struct Case {
    const char* args;
    int hits;             // reported: the traced process's own calls only
    std::size_t threads;  // distinct threads that reported them
    int exit_code;        // the program's verdict on itself and its children
  };
  const Case cases[] = {
      {"threads 3 200", 600, 3, 0},
      {"threads 8 300", 2400, 8, 0},
      {"fork 50", 50, 1, 5},
      {"spawn 20", 20, 1, 10},
      // Children in our memory: traced, their calls not reported.
      {"vfork 20", 20 + 200, 2, 12},
      {"clone_vm 20", 20, 1, 14},
  };
  for (const Case& c : cases) {
    // In place, every other thread stays stopped while one steps: none passes
    // the lifted breakpoint unseen.
    RunResult r = run(c.args, {program().tick});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(r.hits[program().tick], c.hits) << c.args;
    EXPECT_EQ(r.threads.size(), c.threads) << c.args;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PtraceDebugger, EveryBuild,
    ::testing::Values(Build{"fixed", &fixture::tracee, false, true},
                      Build{"pie", &fixture::tracee_pie, true, true},
                      Build{"fixed_in_place", &fixture::tracee, false, false},
                      Build{"pie_in_place", &fixture::tracee_pie, true, false}),
    [](const ::testing::TestParamInfo<Build>& param) { return param.param.name; });

TEST(PtraceDebugger, AThreadOnItsWayToItsFirstStopNeverPassesALiftedBreakpoint) {
  // The main thread steps over tick in place right after a thread's birth was
  // announced, before the new thread's first stop: let go then, the new thread
  // could run through the lifted breakpoint unseen. A race: many rounds.
  for (int round = 0; round < 40; ++round) {
    RunResult r = run_to_end(fixture::tracee, false, "pair 100", {fixture::tracee.tick}, {},
                             /*out_of_line=*/false);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.exit_code, 0) << "round " << round;
    ASSERT_EQ(r.hits[fixture::tracee.tick], 200) << "round " << round;
  }
}

TEST(PtraceDebugger, TellsOfEachForkedChildItLetsGo) {
  struct Case {
    const char* args;
    std::size_t released;  // forked children let go unprofiled
  };
  const Case cases[] = {
      {"fork 5", 1},
      // Children in our memory are traced to their exec or end; threads are ours.
      {"spawn 3", 0},
      {"vfork 3", 0},
      {"clone_vm 3", 0},
      {"threads 2 5", 0},
  };
  for (const Case& c : cases) {
    std::vector<pid_t> released;
    PtraceOptions options;
    options.on_fork_released = [&](pid_t child) { released.push_back(child); };
    PtraceDebugger debugger(options);
    std::string error;
    ASSERT_TRUE(debugger.start(fixture::tracee.path, c.args, "", {fixture::tracee.tick}, error))
        << error;
    const pid_t parent = debugger.pid();
    std::optional<DebugEvent> event;
    while ((event = debugger.wait_event()) && event->kind != DebugEvent::Kind::exited)
      debugger.resume();
    EXPECT_EQ(released.size(), c.released) << c.args;
    for (pid_t child : released) EXPECT_NE(child, parent) << c.args;
  }
}

TEST(PtraceDebugger, ReportsExitStatusAndDeathBySignal) {
  struct Case {
    const char* args;
    int exit_code;
    int signal;
  };
  const Case cases[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"segv", 128 + SIGSEGV, SIGSEGV}};
  for (const Case& c : cases) {
    RunResult r = run_to_end(fixture::tracee, false, c.args, {fixture::tracee.tick});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(r.signal, c.signal) << c.args;
  }
}

TEST(PtraceDebugger, AnExecEndsTheHitsButNotTheRun) {
  // 5 calls, then the program execs itself to print the sum of 3 calls: the
  // new image has none of the breakpoints and runs to its end.
  RunResult r = run_to_end(fixture::tracee, false, "exec 5", {fixture::tracee.tick});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.hits, (std::map<ea_t, int>{{fixture::tracee.tick, 5}}));
  EXPECT_EQ(r.output, "sum 3\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(PtraceDebugger, AKillFromOutsideEndsTheRunWithItsSignal) {
  for (const char* args : {"spin", "spin_threads 3"}) {
    PtraceDebugger debugger(PtraceOptions{});
    std::string error;
    ASSERT_TRUE(debugger.start(fixture::tracee.path, args, "", {fixture::tracee.tick}, error))
        << error;
    std::optional<DebugEvent> event = debugger.wait_event();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, DebugEvent::Kind::breakpoint);
    ::kill(debugger.pid(), SIGKILL);
    while (event && event->kind == DebugEvent::Kind::breakpoint) {
      debugger.resume();
      event = debugger.wait_event();
    }
    ASSERT_TRUE(event) << args;
    EXPECT_EQ(event->kind, DebugEvent::Kind::exited) << args;
    EXPECT_EQ(event->exit_code, 128 + SIGKILL) << args;
    EXPECT_EQ(event->signal, SIGKILL) << args;
    EXPECT_EQ(debugger.wait_event(), std::nullopt) << args;
  }
}

TEST(PtraceDebugger, WaitingUntilADeadlineGivesUpOnlyWhenNothingComes) {
  PtraceDebugger debugger(PtraceOptions{});
  std::string error;
  ASSERT_TRUE(debugger.start(fixture::tracee.path, "spin", "", {}, error)) << error;
  const auto soon = [](int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  };

  // Running without breakpoints: nothing to report.
  EXPECT_EQ(debugger.wait_event_until(soon(20)), std::nullopt);
  EXPECT_EQ(debugger.wait_event_until(soon(-1)), std::nullopt);

  debugger.request_suspend();
  std::optional<DebugEvent> event = debugger.wait_event_until(soon(10000));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, DebugEvent::Kind::suspended);
  ASSERT_TRUE(debugger.insert_breakpoint(fixture::tracee.tick));
  for (int hit = 0; hit < 100; ++hit) {
    debugger.resume();
    event = debugger.wait_event_until(soon(10000));
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, DebugEvent::Kind::breakpoint);
  }
}

TEST(PtraceDebugger, AProgramThatStopsItselfStaysStoppedUntilContinued) {
  RunResult r = run_to_end(fixture::tracee, false, "stop", {fixture::tracee.tick});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);  // its child saw it stopped before it ran on
}

TEST(PtraceDebugger, PassesTheArgumentTextOrTheDefaultArguments) {
  struct Case {
    const char* args;
    std::vector<std::string> default_args;
    const char* output;
  };
  const Case cases[] = {
      {"args a  \"b c\"", {}, "[a][b c]\n"},
      {"", {"args", "x", "y z"}, "[x][y z]\n"},
      {"args", {"args", "unused"}, "\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_to_end(fixture::tracee, false, c.args, {}, c.default_args);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.output, c.output) << c.args;
  }
}

// An executable file with `text` in a fresh folder, removed at the end.
class ExecutableFile {
 public:
  explicit ExecutableFile(const std::string& text) {
    std::string folder = (std::filesystem::temp_directory_path() / "brenk-ptrace-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    std::ofstream(path()) << text;
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
  }
  ~ExecutableFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string path() const { return (folder_ / "program").string(); }

 private:
  std::filesystem::path folder_;
};

TEST(PtraceDebugger, AnUnstartableProgramFailsWithItsReason) {
  const ExecutableFile no_format("echo hello\n");
  const ExecutableFile no_interpreter("#!/nonexistent/interpreter\n");
  struct Case {
    std::string path;
    const char* dir;
    std::string reason;
    bool bad_program;  // the program itself cannot be executed
  };
  const Case cases[] = {
      {"/nonexistent/program", "", "cannot execute /nonexistent/program: No such file or directory",
       true},
      {"/dev/null", "", "cannot execute /dev/null: Permission denied", true},
      {no_format.path(), "", "cannot execute " + no_format.path() + ": Exec format error", true},
      {no_interpreter.path(), "",
       "cannot execute " + no_interpreter.path() + ": No such file or directory", true},
      {fixture::tracee.path, "/nonexistent-dir",
       "cannot change to directory /nonexistent-dir: No such file or directory", false},
  };
  for (const Case& c : cases) {
    PtraceDebugger debugger(PtraceOptions{});
    std::string error;
    EXPECT_FALSE(debugger.start(c.path, "", c.dir, {fixture::tracee.tick}, error));
    EXPECT_EQ(error, c.reason);
    EXPECT_EQ(debugger.start_failed_on_bad_program(), c.bad_program) << c.reason;
    EXPECT_EQ(debugger.pid(), -1);
    EXPECT_EQ(debugger.wait_event(), std::nullopt);
  }
}

TEST(PtraceDebugger, SuspendsThenTakesBreakpointsAddedAndRemovedOnTheWay) {
  std::atomic<int> interrupts{0};
  PtraceOptions options;
  options.interrupts = &interrupts;
  PtraceDebugger debugger(options);
  std::string error;
  ASSERT_TRUE(debugger.start(fixture::tracee.path, "spin", "", {}, error)) << error;

  debugger.request_suspend();
  std::optional<DebugEvent> event = debugger.wait_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, DebugEvent::Kind::suspended);

  EXPECT_FALSE(debugger.insert_breakpoint(unmapped));
  ASSERT_TRUE(debugger.insert_breakpoint(fixture::tracee.tick));
  for (int hit = 0; hit < 3; ++hit) {
    debugger.resume();
    event = debugger.wait_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, DebugEvent::Kind::breakpoint);
    EXPECT_EQ(event->address, fixture::tracee.tick);
    EXPECT_EQ(event->thread, debugger.pid());
  }
  debugger.remove_breakpoint(fixture::tracee.tick);
  debugger.resume();

  // With the breakpoint gone the next event is the end an interrupt brings.
  interrupts = 1;
  event = debugger.wait_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, DebugEvent::Kind::exited);
  EXPECT_EQ(event->exit_code, 128 + SIGKILL);
  EXPECT_EQ(debugger.wait_event(), std::nullopt);
}

TEST(PtraceDebugger, AnInterruptedWaitKillsTheProgramAndReportsItsEnd) {
  // The host's handler: no SA_RESTART, so the wait returns EINTR.
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = [](int) {};
  ::sigaction(SIGUSR2, &action, &saved);

  std::atomic<int> interrupts{0};
  PtraceOptions options;
  options.interrupts = &interrupts;
  PtraceDebugger debugger(options);
  std::string error;
  ASSERT_TRUE(debugger.start(fixture::tracee.path, "spin", "", {fixture::tracee.tick}, error))
      << error;
  std::optional<DebugEvent> first = debugger.wait_event();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, DebugEvent::Kind::breakpoint);
  debugger.remove_breakpoint(fixture::tracee.tick);
  debugger.resume();

  // Signals interrupt the wait; only once the interrupt count is up may the
  // program be killed.
  std::atomic<bool> done{false};
  pthread_t waiter = ::pthread_self();
  std::thread nudger([&] {
    for (int i = 0; !done; ++i) {
      if (i == 20) interrupts = 1;
      ::pthread_kill(waiter, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::optional<DebugEvent> event = debugger.wait_event();
  done = true;
  nudger.join();
  ::sigaction(SIGUSR2, &saved, nullptr);

  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, DebugEvent::Kind::exited);
  EXPECT_EQ(event->exit_code, 128 + SIGKILL);
}

TEST(PtraceDebugger, SuspendsAndResumesAProgramWhoseChildrenShareItsMemory) {
  // Suspensions land anywhere: in a vfork call, in a child that runs in the
  // program's memory, in its exec. The program must run to its end as alone.
  for (bool out_of_line : {true, false}) {
    PtraceDebugger debugger(PtraceOptions{false, fixture::tracee.entry, {}, out_of_line});
    std::string error;
    ASSERT_TRUE(
        debugger.start(fixture::tracee.path, "vfork 300", "", {fixture::tracee.tick}, error))
        << error;
    std::optional<DebugEvent> event;
    while ((event = debugger.wait_event()) && event->kind != DebugEvent::Kind::exited) {
      // At each hit: every thread and child stops wherever it is.
      if (event->kind == DebugEvent::Kind::breakpoint) debugger.request_suspend();
      debugger.resume();
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->exit_code, 12) << out_of_line;
  }
}

}  // namespace
}  // namespace brenk
