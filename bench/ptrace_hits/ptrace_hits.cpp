// Breakpoint hits per second on a tight loop: PtraceDebugger (out of line, and
// stepping in place) against a minimal ptrace step-over loop written here,
// measured side by side in one run.
//
//   ptrace_hits [HITS [ROUNDS [--pin]]]
// --pin keeps this program and the traced one on CPU 0.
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
#include <vector>

#include "fixture_programs.hpp"
#include "ptrace_debugger.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The classic loop, nothing more: int3, put the byte back, single-step, int3
// again, continue.
long minimal_loop(long hits) {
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
  return seen;
}

long debugger_loop(long hits, bool out_of_line) {
  brenk::PtraceOptions options;
  options.out_of_line = out_of_line;
  brenk::PtraceDebugger debugger(options);
  std::string error;
  if (!debugger.start(fixture::tight_loop.path, std::to_string(hits), "",
                      {fixture::tight_loop.tick}, error)) {
    throw std::runtime_error(error);
  }
  long seen = 0;
  for (;;) {
    std::optional<brenk::DebugEvent> event = debugger.wait_event();
    if (!event || event->kind == brenk::DebugEvent::Kind::exited) {
      if (!event || event->exit_code != 0) throw std::runtime_error("the loop program failed");
      return seen;
    }
    ++seen;
    debugger.resume();
  }
}

struct Contender {
  const char* name;
  std::function<long(long)> run;
  std::vector<double> rates;  // hits per second, one per round
};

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

  std::vector<Contender> contenders = {
      {"minimal step-over loop", minimal_loop, {}},
      {"PtraceDebugger, out of line", [](long n) { return debugger_loop(n, true); }, {}},
      {"PtraceDebugger, in place", [](long n) { return debugger_loop(n, false); }, {}},
  };
  try {
    // Rounds interleave the contenders so that drifts of the machine hit all alike.
    for (int round = 0; round < rounds; ++round) {
      for (Contender& c : contenders) {
        Clock::time_point begin = Clock::now();
        long seen = c.run(hits);
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (seen != hits) throw std::runtime_error(std::string(c.name) + ": hits lost");
        c.rates.push_back(static_cast<double>(seen) / seconds);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ptrace_hits: %s\n", e.what());
    return 1;
  }

  std::printf("%ld hits a run, %d rounds, median%s\n", hits, rounds,
              pin ? ", pinned to CPU 0" : "");
  double baseline = 0;
  for (Contender& c : contenders) {
    std::sort(c.rates.begin(), c.rates.end());
    double median = c.rates[c.rates.size() / 2];
    if (baseline == 0) baseline = median;
    std::printf("  %-30s %9.0f hits/s  %6.1f us/hit  %5.2fx minimal\n", c.name, median,
                1e6 / median, median / baseline);
  }
  return 0;
}
