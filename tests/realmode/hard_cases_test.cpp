// Profiling programs that are hard to profile: threads, a fork, a crash, a
// kill from outside, traps of their own, and programs that run already when
// the hotkey is pressed (started earlier, or attached to and let go alive).
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "background.hpp"
#include "profile_run.hpp"

namespace brenk::testing {
namespace {

using namespace std::chrono_literals;

// A host home with a template that lists the blocks with their names and hits.
class HostHome {
 public:
  HostHome() {
    write_file(home_.path() / "plugins" / "brenk" / "template.htm", "%BLOCKS_BY_HITS%");
  }

  // brenk-host with this home, the plug-in and a trace, then `rest`.
  std::vector<std::string> command(const std::vector<std::string>& rest) const {
    std::vector<std::string> c = {BRENK_HOST,   "--idadir",   home_.path().string(),
                                  "--plugin",   BRENK_PLUGIN, "--trace",
                                  trace_path(), "-o",         report_path()};
    c.insert(c.end(), rest.begin(), rest.end());
    return c;
  }
  std::string report_path() const { return (home_.path() / "report.html").string(); }
  std::string report() const { return read_file(report_path()); }
  // The block addresses the plug-in asked breakpoints for.
  std::vector<std::uint64_t> blocks() const {
    std::vector<std::uint64_t> blocks;
    std::istringstream lines(read_file(trace_path()));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("add_bpt ", 0) == 0)
        blocks.push_back(std::stoull(line.substr(8), nullptr, 16));
    return blocks;
  }

 private:
  std::string trace_path() const { return (home_.path() / "trace.txt").string(); }
  TempDir home_;
};

// Hits per block address in a report.
std::map<std::uint64_t, std::uint64_t> report_hits(const std::string& report) {
  static const std::regex row(
      "<td style=\"text-align:center\">0x([0-9A-F]+)</td><td style=\"text-align:left\">[^<]*</td>"
      "<td style=\"text-align:right\">\\d+ ms</td><td style=\"text-align:right\">[0-9.]+ %</td>"
      "<td style=\"text-align:right\">(\\d+)</td>");
  std::map<std::uint64_t, std::uint64_t> hits;
  for (std::sregex_iterator it(report.begin(), report.end(), row), end; it != end; ++it)
    hits[std::stoull((*it)[1], nullptr, 16)] = std::stoull((*it)[2]);
  return hits;
}

// The link-time address of a function of `program`, read with nm.
std::uint64_t symbol(const std::string& program, const std::string& name) {
  RunResult r = run_program({BRENK_NM, "--defined-only", program});
  std::regex line("([0-9a-f]+) [Tt] " + name + "\n");
  std::smatch m;
  if (!std::regex_search(r.out, m, line)) throw std::runtime_error("no symbol " + name);
  return std::stoull(m[1], nullptr, 16);
}

std::uint64_t hits_at(const std::map<std::uint64_t, std::uint64_t>& hits, std::uint64_t ea) {
  auto it = hits.find(ea);
  return it == hits.end() ? 0 : it->second;
}

// Every block's hits equal the number of times valgrind saw its first
// instruction run, as ExactCounts checks the single-threaded examples.
void expect_callgrind_counts(const ProfileRun& run, const std::vector<std::string>& argv) {
  expect_counts(run, callgrind_counts(argv));
}

// The state letter of /proc/PID/stat: R running, S sleeping, T stopped, Z ended...
char state_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// Runtime minus link-time addresses of a running program: its AT_ENTRY less
// the entry of its file.
std::uint64_t load_bias(pid_t pid, const std::string& program) {
  std::string auxv = read_file("/proc/" + std::to_string(pid) + "/auxv");
  std::uint64_t entry = 0;
  for (std::size_t at = 0; at + 16 <= auxv.size(); at += 16) {
    std::uint64_t key, value;
    std::memcpy(&key, auxv.data() + at, 8);
    std::memcpy(&value, auxv.data() + at + 8, 8);
    if (key == AT_ENTRY) entry = value;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, read_file(program).data(), sizeof header);
  return entry - header.e_entry;
}

// The byte at link-time address `ea` in the file, found through its segments.
std::optional<std::uint8_t> file_byte(const std::string& file, std::uint64_t ea) {
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, file.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_LOAD && ea >= segment.p_vaddr &&
        ea < segment.p_vaddr + segment.p_filesz) {
      return static_cast<std::uint8_t>(file[segment.p_offset + ea - segment.p_vaddr]);
    }
  }
  return std::nullopt;
}

// The attached program `program` was let go alive: untraced, not stopped,
// beating on, and its code is its file's again at every block in `blocks`.
void expect_alive_and_clean(Background& program, const std::vector<std::uint64_t>& blocks) {
  const pid_t pid = program.pid();
  // Alive, untraced, not stopped, and beating on.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(std::stoi(status_field(pid, "TracerPid")), 0);
  EXPECT_NE(std::string("RS").find(state_of(pid)), std::string::npos) << state_of(pid);
  const std::size_t beats = count_lines(program.out(), "heartbeat ");
  EXPECT_TRUE(eventually([&] { return count_lines(program.out(), "heartbeat ") >= beats + 5; }));

  // Its code is its file's again at every block that held a breakpoint, and
  // in the bytes after it that a patch or a hop may have covered.
  ASSERT_FALSE(blocks.empty());
  const std::string file = read_file(BRENK_HARD_HEARTBEAT);
  const std::uint64_t bias = load_bias(pid, BRENK_HARD_HEARTBEAT);
  std::FILE* memory = std::fopen(("/proc/" + std::to_string(pid) + "/mem").c_str(), "rb");
  ASSERT_TRUE(memory);
  std::size_t checked = 0;
  for (std::uint64_t ea : blocks) {
    if (!file_byte(file, ea)) continue;  // not in the file (bss)
    std::fseek(memory, static_cast<long>(bias + ea), SEEK_SET);
    for (std::uint64_t k = 0; k < 48; ++k) {
      std::optional<std::uint8_t> original = file_byte(file, ea + k);
      const int byte = std::fgetc(memory);
      if (!original || byte == EOF) break;
      EXPECT_EQ(byte, *original) << "block 0x" << std::hex << ea << " + " << k;
    }
    ++checked;
  }
  std::fclose(memory);
  EXPECT_EQ(checked, blocks.size());
}

TEST(HardCases, ThreadsRunningTheSameCodeAreCountedExactly) {
  const std::vector<std::string> argv = {BRENK_HARD_THREADS};
  ProfileRun run = profile(argv);
  ASSERT_EQ(run.host.status, 0) << run.host.err;
  ASSERT_FALSE(run.hits.empty()) << run.report;
  EXPECT_EQ(run.host.out, run_program(argv).out);
  expect_callgrind_counts(run, argv);
}

TEST(HardCases, AForkedChildRunsFreeWhileTheParentIsProfiled) {
  // Parent and child call step() 1000 and 3000 times: only the parent's count,
  // with hits recorded in the program (the child must not record into the
  // parent's ring) and with traps.
  const std::vector<std::string> argv = {BRENK_HARD_FORK};
  for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                  std::vector<std::string>{"--traps"}}) {
    ProfileRun run = profile(argv, options);
    ASSERT_EQ(run.host.status, 0) << run.host.err;
    const std::string& output = run.host.out;
    EXPECT_EQ(output, run_program(argv).out);
    EXPECT_NE(output.find("child exit 0\n"), std::string::npos) << output;
    EXPECT_EQ(run.hits[symbol(BRENK_HARD_FORK, "step")], 1000u);
    static const std::regex notice(
        "brenk-host: process \\d+, a fork of brenk-hard-fork, runs on unprofiled \\(so do later "
        "forks\\)\n");
    EXPECT_TRUE(std::regex_search(run.host.err, notice)) << run.host.err;
  }
}

TEST(HardCases, SignalsThatArriveWhileHitsAreRecordedRunTheirHandlers) {
  // A timer signal every millisecond lands inside the recording code often;
  // its handler calls on_tick, which records hits of its own.
  const std::vector<std::string> argv = {BRENK_HARD_SIGNALS};
  ProfileRun run = profile(argv);
  ASSERT_EQ(run.host.status, 0) << run.host.err;
  std::smatch printed;
  ASSERT_TRUE(std::regex_search(run.host.out, printed, std::regex("value (-?\\d+), handled (\\d+)\n")))
      << run.host.out;
  EXPECT_EQ(printed[1], std::regex_replace(run_program(argv).out,
                                           std::regex("value (-?\\d+), handled \\d+\n"), "$1"));
  EXPECT_EQ(run.hits[symbol(BRENK_HARD_SIGNALS, "step")], 500000u);
  EXPECT_EQ(run.hits[symbol(BRENK_HARD_SIGNALS, "on_tick")], std::stoul(printed[2]));
  EXPECT_GT(std::stoul(printed[2]), 0u);
}

TEST(HardCases, ACrashEndsTheSessionWithEveryHitBeforeIt) {
  ProfileRun run = profile({BRENK_HARD_CRASH});
  EXPECT_EQ(run.host.status, 128 + SIGSEGV) << run.host.err;
  EXPECT_EQ(run.host.out, "total 301476\n");
  EXPECT_NE(run.host.err.find("Generating the output file..."), std::string::npos);
  EXPECT_EQ(run.hits[symbol(BRENK_HARD_CRASH, "step")], 777u) << run.report;
}

TEST(HardCases, TheProgramsOwnTrapsReachItsHandler) {
  // Three int3 and three raise(SIGTRAP), each caught by on_trap, which holds
  // breakpoints of its own.
  const std::vector<std::string> argv = {BRENK_HARD_TRAPS};
  ProfileRun run = profile(argv);
  ASSERT_EQ(run.host.status, 0) << run.host.err;
  RunResult alone = run_program(argv);
  EXPECT_EQ(run.host.out, alone.out);
  EXPECT_NE(alone.out.find("after raise 3: 6 caught\n"), std::string::npos) << alone.out;
  EXPECT_EQ(run.hits[symbol(BRENK_HARD_TRAPS, "on_trap")], 6u);
  EXPECT_EQ(run.hits[symbol(BRENK_HARD_TRAPS, "own_trap")], 3u);
  expect_callgrind_counts(run, argv);
}

TEST(HardCases, AKillFromOutsideStillGivesTheReport) {
  HostHome home;
  Background host(home.command({"--", BRENK_HARD_HEARTBEAT}));
  std::smatch beat;
  std::string out;
  const std::regex first_beat("heartbeat (\\d+) 3\n");
  ASSERT_TRUE(eventually([&] { return std::regex_search(out = host.out(), beat, first_beat); }))
      << out << host.err();
  ::kill(std::stoi(beat[1]), SIGKILL);

  EXPECT_EQ(host.wait(), 128 + SIGKILL) << host.err();
  EXPECT_NE(host.err().find("Generating the output file..."), std::string::npos);
  EXPECT_GE(hits_at(report_hits(home.report()), symbol(BRENK_HARD_HEARTBEAT, "beat")), 3u);
}

TEST(HardCases, HotkeyPressedWhileTheProgramRunsSuspendsArmsAndResumesIt) {
  // 60 beats of 20 ms; the hotkey comes after 0.3 s, when some have gone by.
  HostHome home;
  RunResult r =
      run_program(home.command({"--hotkey-after", "0.3", "--", BRENK_HARD_HEARTBEAT, "60"}));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* message :
       {"Suspending the target process...\n", "Setting breakpoints on all basic blocks...\n",
        "Resuming target process...\n", "Generating the output file...\n"})
    EXPECT_NE(r.err.find(message), std::string::npos) << message;
  EXPECT_EQ(r.err.find("Starting target process"), std::string::npos);
  EXPECT_EQ(count_lines(r.out, "heartbeat "), 60u);
  std::uint64_t beats = hits_at(report_hits(home.report()), symbol(BRENK_HARD_HEARTBEAT, "beat"));
  EXPECT_GT(beats, 0u);
  EXPECT_LT(beats, 60u);
}

TEST(HardCases, AnAttachedProgramIsLetGoAliveOnCtrlC) {
  Background program({BRENK_HARD_HEARTBEAT});
  const pid_t pid = program.pid();
  ASSERT_TRUE(eventually([&] { return count_lines(program.out(), "heartbeat ") >= 2; }));
  HostHome home;
  Background host(home.command({"--attach", std::to_string(pid)}));
  ASSERT_TRUE(eventually([&] {
    return host.err().find("Resuming target process...") != std::string::npos;
  })) << host.out()
      << host.err();
  std::this_thread::sleep_for(1s);
  ::kill(host.pid(), SIGINT);

  ASSERT_EQ(host.wait(), 0) << host.err();
  EXPECT_NE(host.err().find("Generating the output file..."), std::string::npos);
  EXPECT_GT(hits_at(report_hits(home.report()), symbol(BRENK_HARD_HEARTBEAT, "beat")), 0u);

  expect_alive_and_clean(program, home.blocks());
  // It lived on until this kill, not ended by anything else.
  ::kill(pid, SIGKILL);
  EXPECT_EQ(program.wait(), 128 + SIGKILL);
}

TEST(HardCases, ASecondCtrlCWhileLettingGoNeverHarmsTheAttachedProgram) {
  // The second interrupt comes at once or a little later: while the host is
  // taking its breakpoints out, it waits and says so; after that, it quits.
  for (auto gap : {0us, 300us, 3000us}) {
    SCOPED_TRACE(gap.count());
    Background program({BRENK_HARD_HEARTBEAT});
    ASSERT_TRUE(eventually([&] { return count_lines(program.out(), "heartbeat ") >= 2; }));
    HostHome home;
    Background host(home.command({"--attach", std::to_string(program.pid())}));
    ASSERT_TRUE(eventually([&] {
      return host.err().find("Resuming target process...") != std::string::npos;
    })) << host.err();
    ::kill(host.pid(), SIGINT);
    std::this_thread::sleep_for(gap);
    ::kill(host.pid(), SIGINT);
    const int status = host.wait();
    if (status == 0)
      EXPECT_NE(host.err().find("report written to"), std::string::npos) << host.err();
    else
      EXPECT_EQ(status, 128 + SIGINT) << host.err();
    expect_alive_and_clean(program, home.blocks());
    ::kill(program.pid(), SIGKILL);
    EXPECT_EQ(program.wait(), 128 + SIGKILL);
  }
}

}  // namespace
}  // namespace brenk::testing
