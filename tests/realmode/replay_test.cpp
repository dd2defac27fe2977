// Run files: a run recorded with --record and played again with --replay
// writes the report of the live run, byte for byte, and ends as it did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_host.hpp"
#include "zone_guard.hpp"

namespace brenk::testing {
namespace {

// Runs the host twice for a session, once live with --record and once with --replay, and compares
// the two reports, exit statuses and messages. host() builds both command lines, always with a
// report path, so each run writes to a file of its own in a temporary directory. The run file is
// the only thing handed from the first run to the second. lines() and replace_all() make the
// messages comparable, since they may name the differing report paths. Further tests replay with
// another template and check that a damaged run file, or a program given along with --replay, is
// refused.
std::vector<std::string> host(const std::string& report, std::vector<std::string> rest) {
  std::vector<std::string> c = {BRENK_HOST, "--quiet", "--plugin", BRENK_PLUGIN, "-o", report};
  c.insert(c.end(), rest.begin(), rest.end());
  return c;
}

// The newline that ends the text adds no empty last line: "a\nb\n" gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search goes on behind the inserted text, so `to` may contain `from`: "a" to "aa" turns "aba"
// into "aabaa". `from` must not be empty, as it would match everywhere and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Recorded {
  const char* name;
  std::vector<std::string> command;  // options, --, the program and its arguments
  // What the host exits with, live and replayed: the program's own exit code, or 128 plus the
  // signal that killed it, as 128 + 11 = 139 for SIGSEGV.
  int status;
};

TEST(Replay, WritesTheLiveReportAgainByteForByte) {
  const Recorded cases[] = {
      {"c", {"--", BRENK_EXAMPLE_C}, 0},
      {"c_stripped", {"--", BRENK_EXAMPLE_C_STRIPPED}, 0},
      {"cpp", {"--", BRENK_EXAMPLE_CPP}, 0},
      {"c_traps", {"--traps", "--", BRENK_EXAMPLE_C}, 0},
      {"threads", {"--", BRENK_HARD_THREADS}, 0},
      {"exit_3", {"--", BRENK_HARD_EXIT_CODE, "3"}, 3},
      {"crash", {"--", BRENK_HARD_CRASH}, 128 + 11},
  };
  for (const Recorded& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string live = (dir.path() / "live.html").string();
    const std::string replayed = (dir.path() / "replayed.html").string();
    const std::string run = (dir.path() / "run.brk").string();
    std::vector<std::string> record = {"--record", run};
    // The case's command comes last because it holds the "--": a --record behind that would be
    // taken as part of the program's command.
    record.insert(record.end(), c.command.begin(), c.command.end());
    const RunResult l = run_program(host(live, record));
    ASSERT_EQ(l.status, c.status) << l.err;
    const RunResult r = run_program(host(replayed, {"--replay", run}));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");  // the program's output is not played again
    const std::string report = read_file(live);
    ASSERT_FALSE(report.empty());
    // Compared inside EXPECT_TRUE, so that a failure does not print two whole reports.
    EXPECT_TRUE(read_file(replayed) == report);
    // The same messages, the report's path aside; the program's own lines
    // on standard error are not played again.
    std::vector<std::string> live_lines = lines(l.err), replay_lines = lines(r.err);
    for (std::string& line : live_lines) line = replace_all(line, live, "REPORT");
    for (std::string& line : replay_lines) line = replace_all(line, replayed, "REPORT");
    // Each search starts at the last match, so the replay's lines must come in the live order,
    // while live lines in between are passed over. Live A, B, C accepts a replay of A, C but not
    // of C, A.
    auto next = live_lines.begin();
    for (const std::string& line : replay_lines) {
      next = std::find(next, live_lines.end(), line);
      ASSERT_NE(next, live_lines.end()) << line << "\nnot in\n" << l.err;
    }
  }
}

// FNV-1a, 64 bits.
std::uint64_t digest_of(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// A run of the threads example (19,670 hits: its event log is made a piece
// at a time on several threads), recorded once and kept in data/, reported
// with a template of every placeholder. The report must stay the one that
// revisions before the finish step's rows went on threads wrote (checked with
// 6a53167): its size and digest are those. Local times are UTC's here.
TEST(Replay, AStoredRunGivesTheReportThatEarlierRevisionsGave) {
  const ZoneGuard zone("UTC");  // the host started below inherits it
  TempDir dir;
  const std::string report = (dir.path() / "report.html").string();
  const RunResult r = run_program(host(report, {"--template",
                                                BRENK_REALMODE_DATA "/every_placeholder.htm",
                                                "--replay", BRENK_REALMODE_DATA "/threads.brk"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = read_file(report);
  EXPECT_EQ(bytes.size(), 3660200u);
  EXPECT_EQ(digest_of(bytes), 0xd261054a924da467u);
}

TEST(Replay, TakesAnotherTemplate) {
  TempDir dir;
  const std::string run = (dir.path() / "run.brk").string();
  const std::string other = (dir.path() / "other.htm").string();
  write_file(other, "%NUMBER_OF_HIT_BLOCKS% of %NUMBER_OF_BLOCKS% blocks hit\n");
  ASSERT_EQ(run_program(host((dir.path() / "live.html").string(),
                             {"--record", run, "--", BRENK_EXAMPLE_C}))
                .status,
            0);
  const std::string out = (dir.path() / "counts.html").string();
  const RunResult r = run_program(host(out, {"--replay", run, "--template", other}));
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole file must match, and neither number may begin with 0, so a replay that counted no
  // hits fails.
  EXPECT_TRUE(std::regex_match(read_file(out), std::regex("[1-9][0-9]* of [1-9][0-9]* blocks hit\n")))
      << read_file(out);
}

TEST(Replay, ADamagedRunFileIsRefusedBeforeAnyReport) {
  TempDir dir;
  const std::string run = (dir.path() / "run.brk").string();
  ASSERT_EQ(run_program(host((dir.path() / "live.html").string(),
                             {"--record", run, "--", BRENK_EXAMPLE_C}))
                .status,
            0);
  const std::string bytes = read_file(run);
  const std::string cut = (dir.path() / "cut.brk").string();
  // Only the end of the file is missing. As no report may exist afterwards, the host has to notice
  // this before it starts writing one.
  write_file(cut, bytes.substr(0, bytes.size() - 3));
  const std::string out = (dir.path() / "out.html").string();
  const RunResult r = run_program(host(out, {"--replay", cut}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find("brenk-host: " + cut + ": damaged run file at byte "), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));

  // The run file is the undamaged one here, so the extra program is what gets refused.
  const RunResult with_program = run_program(host(out, {"--replay", run, BRENK_EXAMPLE_C}));
  EXPECT_EQ(with_program.status, 2);
  EXPECT_NE(with_program.err.find("--replay takes no program"), std::string::npos);
}

}  // namespace
}  // namespace brenk::testing
