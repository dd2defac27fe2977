// Attaching to running programs and letting go of them alive.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_build.hpp"
#include "fixture_programs.hpp"
#include "ptrace/process_memory.hpp"
#include "ptrace/ptrace_debugger.hpp"

namespace brenk {
namespace {

template <typename Condition>
bool eventually(Condition condition);

// A fixture program started as an ordinary child, not traced; killed at the end.
class Program {
 public:
  Program(const char* path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(path, argv.data());
      ::_exit(127);
    }
    // Attached before its exec, the debugger would arm the test's own image.
    std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    eventually(
        [&] { return std::filesystem::equivalent(std::filesystem::read_symlink(exe), path); });
  }
  ~Program() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Polls `condition` until it holds, for at most five seconds.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t thread_count(pid_t pid) {
  std::error_code error;
  auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
  return error ? 0 : static_cast<std::size_t>(std::distance(tasks, {}));
}

// The state letter of /proc/PID/stat: R running, S sleeping, T stopped, Z ended...
char state_of(pid_t pid) {
  std::string stat = proc_file(pid, "stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Clock ticks the process has run in user mode.
long user_time(pid_t pid) {
  std::string stat = proc_file(pid, "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field;) ++i;  // fields 3..13
  long utime = -1;
  fields >> utime;
  return utime;
}

pid_t tracer_of(pid_t pid) {
  std::istringstream lines(proc_file(pid, "status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10));
  }
  return -1;
}

// The byte at link-time address `ea` of an ELF64 file, found through its segments.
int file_byte(const char* path, std::uint64_t ea) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  file.read(reinterpret_cast<char*>(&header), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
    file.read(reinterpret_cast<char*>(&segment), sizeof segment);
    if (segment.p_type != PT_LOAD || ea < segment.p_vaddr ||
        ea >= segment.p_vaddr + segment.p_filesz) {
      continue;
    }
    file.seekg(static_cast<std::streamoff>(segment.p_offset + ea - segment.p_vaddr));
    return file.get();
  }
  return -1;
}

// The program runs on as if never traced: alive, not stopped, untraced, making
// progress, and its code at `ea` (as far as a patch reaches) as in its file.
void expect_left_unharmed(pid_t pid, const fixture::Program& program, std::uint64_t bias, ea_t ea) {
  EXPECT_EQ(tracer_of(pid), 0);
  std::uint8_t bytes[32] = {};
  EXPECT_TRUE(ProcessMemory::open(pid).read(RemoteAddress{bias + ea}, bytes));
  for (int k = 0; k < 32; ++k) EXPECT_EQ(bytes[k], file_byte(program.path, ea + k)) << "byte " << k;
  const long before = user_time(pid);
  EXPECT_TRUE(eventually([&] { return user_time(pid) > before + 2; })) << "it does not run";
  EXPECT_NE(std::string("RS").find(state_of(pid)), std::string::npos) << state_of(pid);
}

// Serves breakpoint events at `breakpoints`, resuming after each, until
// `enough` says so (or for 20 s: recorded hits come so fast that a thread the
// scheduler leaves waiting may miss any number of them). Answers the threads
// seen and the hits counted.
template <typename Enough>
std::pair<std::set<thid_t>, int> serve_hits(PtraceDebugger& debugger,
                                            const std::vector<ea_t>& breakpoints, Enough enough,
                                            std::map<ea_t, int>* per_block = nullptr) {
  std::set<thid_t> threads;
  int hits = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!enough(threads, hits) && std::chrono::steady_clock::now() < give_up) {
    std::optional<DebugEvent> event = debugger.wait_event();
    if (!event || event->kind != DebugEvent::Kind::breakpoint) {
      ADD_FAILURE() << "the program did not hit its breakpoint";
      break;
    }
    EXPECT_NE(std::find(breakpoints.begin(), breakpoints.end(), event->address), breakpoints.end());
    threads.insert(event->thread);
    ++hits;
    if (per_block) ++(*per_block)[event->address];
    debugger.resume();
  }
  return {threads, hits};
}

// The host's interrupt, through the counter the debugger was given: what comes
// before the end is served as usual.
std::optional<DebugEvent> interrupt_and_wait(PtraceDebugger& debugger,
                                             std::atomic<int>& interrupts) {
  interrupts = 1;
  std::optional<DebugEvent> event = debugger.wait_event();
  while (event && event->kind == DebugEvent::Kind::breakpoint) {
    debugger.resume();
    event = debugger.wait_event();
  }
  interrupts = 0;
  return event;
}

using testing::Build;

class Attached : public ::testing::TestWithParam<Build> {
 protected:
  const fixture::Program& program() const { return *GetParam().program; }
  PtraceOptions options() const {
    PtraceOptions options{GetParam().pie, program().entry, {}, GetParam().out_of_line, &interrupts_};
    options.record_hits = GetParam().record_hits;
    return options;
  }

  std::atomic<int> interrupts_{0};
};

TEST_P(Attached, CountsEveryThreadsHitsAndLetsGoOnInterrupt) {
  Program running(program().path, {"spin_threads", "3"});
  ASSERT_TRUE(eventually([&] { return thread_count(running.pid()) == 3; }));
  PtraceDebugger debugger(options());
  std::string error;
  // Besides tick, a block too short for a jump of 5 bytes, between two that
  // are not: the threads run through all three.
  const std::vector<ea_t> breakpoints{program().tick, program().hop_host, program().hop_short,
                                      program().hop_join};
  ASSERT_TRUE(debugger.attach(running.pid(), breakpoints, error)) << error;
  EXPECT_EQ(debugger.pid(), running.pid());
  const std::uint64_t bias = debugger.load_bias();
  EXPECT_EQ(bias != 0, GetParam().pie);

  std::map<ea_t, int> per_block;
  auto [threads, hits] = serve_hits(debugger, breakpoints, [&](const auto& seen, int count) {
    return seen.size() == 3 && count >= 3000;
  }, &per_block);
  EXPECT_EQ(threads.size(), 3u);
  // Every other call takes the short block.
  EXPECT_GT(per_block[program().hop_short], 0);
  EXPECT_NEAR(per_block[program().hop_short] * 2, per_block[program().hop_host], 6);
  EXPECT_NEAR(per_block[program().hop_join], per_block[program().hop_host], 3);

  std::optional<DebugEvent> end = interrupt_and_wait(debugger, interrupts_);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, DebugEvent::Kind::exited);
  EXPECT_EQ(end->exit_code, 0);
  EXPECT_EQ(debugger.pid(), -1);
  EXPECT_EQ(debugger.wait_event(), std::nullopt);
  for (ea_t ea : breakpoints) expect_left_unharmed(running.pid(), program(), bias, ea);
}

TEST_P(Attached, SurvivesBeingAttachedAndLetGoAgainAndAgain) {
  // Each interrupt finds threads anywhere: at a breakpoint, on their way to
  // one, in the copy of a displaced instruction, in the middle of an emulated
  // call or branch, or stepping in place. The threads check what they compute
  // and abort on a wrong result. One thread alone steps in place without
  // stopping the others.
  const fixture::Program& p = program();
  const std::vector<ea_t> breakpoints = {p.tick,        p.shape_call, p.shape_icall,
                                         p.shape_mcall, p.shape_jcc,  p.shape_jrcxz};
  for (int threads : {3, 1}) {
    Program running(p.path, {"spin_threads", std::to_string(threads)});
    ASSERT_TRUE(eventually([&] { return thread_count(running.pid()) == std::size_t(threads); }));
    std::uint64_t bias = 0;
    for (int round = 0; round < 12; ++round) {
      PtraceDebugger debugger(options());
      std::string error;
      ASSERT_TRUE(debugger.attach(running.pid(), breakpoints, error)) << error;
      bias = debugger.load_bias();
      serve_hits(debugger, breakpoints,
                 [round](const auto&, int count) { return count >= 20 + round; });
      std::optional<DebugEvent> end = interrupt_and_wait(debugger, interrupts_);
      ASSERT_TRUE(end) << threads << " threads, round " << round;
      ASSERT_EQ(end->kind, DebugEvent::Kind::exited) << threads << " threads, round " << round;
      ASSERT_EQ(tracer_of(running.pid()), 0) << threads << " threads, round " << round;
    }
    for (ea_t ea : breakpoints) expect_left_unharmed(running.pid(), p, bias, ea);
  }
}

INSTANTIATE_TEST_SUITE_P(
    PtraceDebugger, Attached,
    ::testing::Values(Build{"fixed", &fixture::tracee, false, true},
                      Build{"pie", &fixture::tracee_pie, true, true},
                      Build{"pie_in_place", &fixture::tracee_pie, true, false},
                      Build{"fixed_recorded", &fixture::tracee, false, true, true},
                      Build{"pie_recorded", &fixture::tracee_pie, true, true, true}),
    [](const ::testing::TestParamInfo<Build>& param) { return param.param.name; });

TEST(PtraceAttach, AThreadHeldAtABreakpointIsPutBackOnIt) {
  // The thread stands one past the int3 when the debugger lets go, by an
  // interrupt or by going away.
  for (bool by_interrupt : {true, false}) {
    Program running(fixture::tracee.path, {"spin"});
    std::uint64_t bias = 0;
    {
      std::atomic<int> interrupts{0};
      PtraceOptions options;
      options.interrupts = &interrupts;
      PtraceDebugger debugger(options);
      std::string error;
      ASSERT_TRUE(debugger.attach(running.pid(), {fixture::tracee.tick}, error)) << error;
      bias = debugger.load_bias();
      std::optional<DebugEvent> hit = debugger.wait_event();
      ASSERT_TRUE(hit);
      ASSERT_EQ(hit->kind, DebugEvent::Kind::breakpoint);
      if (by_interrupt) {
        interrupts = 1;
        std::optional<DebugEvent> end = debugger.wait_event();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->kind, DebugEvent::Kind::exited);
      }
    }
    expect_left_unharmed(running.pid(), fixture::tracee, bias, fixture::tracee.tick);
  }
}

TEST(PtraceAttach, RefusesWithTheReason) {
  // A process traced already: one the test itself debugs.
  PtraceDebugger first(PtraceOptions{});
  std::string error;
  ASSERT_TRUE(first.start(fixture::tracee.path, "spin", "", {}, error)) << error;

  struct Case {
    const char* what;
    int pid;
    std::string reason;
  };
  const Case cases[] = {
      {"no process", 1 << 30, "no such process"},
      {"the debugger", ::getpid(), "the debugger itself"},
      {"traced already", first.pid(),
       "traced by process " + std::to_string(::getpid()) + " already"},
  };
  for (const Case& c : cases) {
    PtraceDebugger debugger(PtraceOptions{});
    std::string reason;
    EXPECT_FALSE(debugger.attach(c.pid, {fixture::tracee.tick}, reason)) << c.what;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    EXPECT_EQ(debugger.pid(), -1) << c.what;
    EXPECT_EQ(debugger.wait_event(), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace brenk
