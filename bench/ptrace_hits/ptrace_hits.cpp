// Breakpoint hits per second on a tight loop: PtraceDebugger (out of line, and
// stepping in place) against a minimal ptrace step-over loop written here,
// measured side by side in one run; PtraceDebugger recording the hits inside
// the program (the block start patched) against its traps and against the
// program run alone, untraced; then the same number of hits taken by two
// threads of the loop at once, against one thread.
//
//   ptrace_hits [HITS [ROUNDS [--pin]]]
// --pin keeps this program and the traced one on CPU 0. The patched and
// untraced rows run the loop HITS times and also 100 x HITS times: a run's
// fixed costs (exec, arming, the clock's calibration) weigh less there.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixture_programs.hpp"
#include "ptrace/ptrace_debugger.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The hits one run reported, and how many of them were recorded inside the
// program (the rest trapped).
struct Hits {
  long seen = 0;
  long recorded = 0;
};

// The loop program alone, untraced: the time the hits' code itself takes.
Hits untraced_loop(long hits) {
  std::string count = std::to_string(hits);
  pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::execl(fixture::tight_loop.path, fixture::tight_loop.path, count.c_str(), nullptr);
    ::_exit(127);
  }
  int status;
  check(::waitpid(pid, &status, 0) == pid, "waitpid");
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the loop program failed");
  // The program exits 0 only when its counter reached `hits`.
  return {hits, 0};
}

// The classic loop, nothing more: int3, put the byte back, single-step, int3
// again, continue.
Hits minimal_loop(long hits) {
  const std::uint64_t at = fixture::tight_loop.tick;
  std::string count = std::to_string(hits);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execl(fixture::tight_loop.path, fixture::tight_loop.path, count.c_str(), nullptr);
    ::_exit(127);
  }
  int status;
  check(::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status), "waitpid at exec");
  std::string mem_path = "/proc/" + std::to_string(pid) + "/mem";
  int mem = ::open(mem_path.c_str(), O_RDWR);
  check(mem >= 0, "open mem");
  std::uint8_t original, int3 = 0xCC;
  check(::pread(mem, &original, 1, at) == 1, "read");
  check(::pwrite(mem, &int3, 1, at) == 1, "write");
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  long seen = 0;
  for (;;) {
    check(::waitpid(pid, &status, 0) == pid, "waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    ::ptrace(PTRACE_POKEUSER, pid, offsetof(user_regs_struct, rip), at);
    ::pwrite(mem, &original, 1, at);
    ::ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr);
    ::waitpid(pid, &status, 0);
    ::pwrite(mem, &int3, 1, at);
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    ++seen;
  }
  ::close(mem);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the loop program failed");
  return {seen, 0};
}

// Every hit served as a host serves it: wait_event, then resume(), whether it
// trapped or was recorded inside the program.
Hits debugger_loop(long hits, bool out_of_line, int threads = 1, bool record_hits = false) {
  brenk::PtraceOptions options;
  options.out_of_line = out_of_line;
  options.record_hits = record_hits;
  brenk::PtraceDebugger debugger(options);
  std::string error;
  if (!debugger.start(fixture::tight_loop.path,
                      std::to_string(hits) + " " + std::to_string(threads), "",
                      {fixture::tight_loop.tick}, error)) {
    throw std::runtime_error(error);
  }
  Hits seen;
  for (;;) {
    std::optional<brenk::DebugEvent> event = debugger.wait_event();
    if (!event || event->kind == brenk::DebugEvent::Kind::exited) {
      if (!event || event->exit_code != 0) throw std::runtime_error("the loop program failed");
      return seen;
    }
    ++seen.seen;
    if (event->recorded_ns != 0) ++seen.recorded;
    debugger.resume();
  }
}

struct Contender {
  Contender(const char* n, std::function<Hits(long)> r, long s = 1)
      : name(n), run(std::move(r)), scale(s) {}

  const char* name;
  std::function<Hits(long)> run;
  long scale;                 // runs the loop scale x HITS times
  std::vector<double> rates;  // hits per second, one per round
  long seen = 0, recorded = 0;  // over all rounds

  double median() {
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
  }
  double ns_per_hit() { return 1e9 / median(); }
  long hits(long base) const { return base * scale; }
};

// Runs every contender `rounds` times, interleaved so that drifts of the
// machine hit all alike.
void measure(std::vector<Contender>& contenders, long hits, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (Contender& c : contenders) {
      const long expected = c.hits(hits);
      Clock::time_point begin = Clock::now();
      Hits seen = c.run(expected);
      double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      if (seen.seen != expected) {
        throw std::runtime_error(std::string(c.name) + ": " + std::to_string(seen.seen) +
                                 " hits reported, " + std::to_string(expected) + " expected");
      }
      c.seen += seen.seen;
      c.recorded += seen.recorded;
      c.rates.push_back(static_cast<double>(seen.seen) / seconds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long hits = argc > 1 ? std::atol(argv[1]) : 50000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  bool pin = argc > 3 && std::strcmp(argv[3], "--pin") == 0;
  if (pin) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
  }

  constexpr long long_run = 100;
  auto patched = [](long n) { return debugger_loop(n, true, 1, true); };
  std::vector<Contender> contenders = {
      {"minimal step-over loop", minimal_loop},
      {"PtraceDebugger, out of line", [](long n) { return debugger_loop(n, true); }},
      {"PtraceDebugger, in place", [](long n) { return debugger_loop(n, false); }},
      {"PtraceDebugger, patched", patched},
      {"program alone", untraced_loop},
      {"PtraceDebugger, patched", patched, long_run},
      {"program alone", untraced_loop, long_run},
  };
  // Pairs: one thread, then two threads taking the same hits between them.
  std::vector<Contender> threaded = {
      {"out of line, 1 thread", [](long n) { return debugger_loop(n, true, 1); }},
      {"out of line, 2 threads", [](long n) { return debugger_loop(n, true, 2); }},
      {"in place, 1 thread", [](long n) { return debugger_loop(n, false, 1); }},
      {"in place, 2 threads", [](long n) { return debugger_loop(n, false, 2); }},
  };
  try {
    measure(contenders, hits, rounds);
    measure(threaded, hits, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ptrace_hits: %s\n", e.what());
    return 1;
  }

  std::printf("%ld hits a run, %d rounds, median%s\n", hits, rounds,
              pin ? ", pinned to CPU 0" : "");
  const double baseline = contenders[0].median();
  for (std::size_t i = 0; i < 3; ++i) {
    Contender& c = contenders[i];
    double median = c.median();
    std::printf("  %-30s %9.0f hits/s  %6.1f us/hit  %5.2fx minimal\n", c.name, median,
                1e6 / median, median / baseline);
  }
  // Patched: every hit still served by wait_event and resume(). Net: the
  // patched run's time per hit less the untraced program's at the same count.
  const double traps = contenders[1].ns_per_hit();
  std::printf("Hits recorded inside the program (patched) against traps (out of line above),\n"
              "whole run / hits\n");
  std::printf("  %-26s %9s %10s %10s %12s %9s\n", "", "hits", "ns/hit", "net ns/hit",
              "traps/this", "trapped");
  for (std::size_t i = 3; i + 1 < contenders.size(); i += 2) {
    Contender& p = contenders[i];
    Contender& alone = contenders[i + 1];
    const double ns = p.ns_per_hit(), alone_ns = alone.ns_per_hit();
    std::printf("  %-26s %9ld %10.1f %10.1f %11.1fx %8.2f%%\n", p.name, p.hits(hits), ns,
                ns - alone_ns, traps / ns,
                100.0 * static_cast<double>(p.seen - p.recorded) / static_cast<double>(p.seen));
    std::printf("  %-26s %9ld %10.1f %10s %11.1fx\n", alone.name, alone.hits(hits), alone_ns, "",
                traps / alone_ns);
  }
  std::printf("PtraceDebugger, the same hits taken by 1 and by 2 threads (in place: every\n"
              "other thread stopped for each step)\n");
  std::printf("  %-14s %16s %16s %8s\n", "", "1 thread", "2 threads", "2 / 1");
  for (std::size_t i = 0; i + 1 < threaded.size(); i += 2) {
    double one = threaded[i].median(), two = threaded[i + 1].median();
    std::printf("  %-14s %9.0f hits/s %9.0f hits/s %7.2fx\n", i == 0 ? "out of line" : "in place",
                one, two, two / one);
  }
  return 0;
}
