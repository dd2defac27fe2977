// Profiling real programs: exact counts against valgrind, the program's output
// unchanged, stripped programs, and programs that cannot be profiled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "profile_run.hpp"

namespace brenk::testing {
namespace {

// Profiles whole programs through the host and judges the result from outside: exit status,
// output, report text and hits per block. profile() gives the blocks and hits of a profiled run,
// run_program() the same program alone as the reference, and callgrind_counts() an independent
// count. ExactCounts repeats one comparison for each Example, whose name becomes the end of the
// test's name and whose argv is used unchanged for all three runs. The RealMode tests then compare
// single runs, and check that the host refuses files it cannot load or start.
struct Example {
  const char* name;
  std::vector<std::string> argv;
};

class ExactCounts : public ::testing::TestWithParam<Example> {};

// Every block's hit count equals the number of times its first instruction
// ran, by valgrind's count, and the program prints what it prints alone.
TEST_P(ExactCounts, EveryBlockMatchesCallgrind) {
  const auto& argv = GetParam().argv;
  ProfileRun run = profile(argv);
  ASSERT_EQ(run.host.status, 0) << run.host.err;
  // Without blocks the comparison below would loop over nothing and pass, so the test stops here.
  ASSERT_FALSE(run.blocks.empty());
  ASSERT_FALSE(run.hits.empty()) << run.report;

  RunResult alone = run_program(argv);
  EXPECT_EQ(run.host.out, alone.out);

  auto counts = callgrind_counts(argv);
  std::size_t compared = 0, mismatched = 0;
  for (std::uint32_t block : run.blocks) {
    // A block absent from either map counts as 0, so code that never ran must have no hits on both
    // sides.
    std::uint64_t expected = counts.count(block) ? counts[block] : 0;
    std::uint64_t got = run.hits.count(block) ? run.hits[block] : 0;
    ++compared;
    // Only the first ten differences are printed: with 25 wrong blocks there are 10 messages, and
    // the check after the loop gives the total of 25.
    if (got != expected && ++mismatched <= 10)
      ADD_FAILURE() << "block 0x" << std::hex << block << std::dec << ": " << got
                    << " hits, callgrind counts " << expected;
  }
  EXPECT_EQ(mismatched, 0u) << "of " << compared << " blocks";
  // Every hit is at a block the plug-in asked for.
  for (const auto& [address, hits] : run.hits)
    EXPECT_TRUE(std::binary_search(run.blocks.begin(), run.blocks.end(), address)) << address;
}

// The names may hold only letters, digits and underscores, as gtest demands of test names; "C++"
// would be rejected.
INSTANTIATE_TEST_SUITE_P(Examples, ExactCounts,
                         ::testing::Values(Example{"C", {BRENK_EXAMPLE_C}},
                                           Example{"Cpp", {BRENK_EXAMPLE_CPP}},
                                           Example{"CStripped", {BRENK_EXAMPLE_C_STRIPPED}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RealMode, StrippedProgramGetsTheSameBlocksAndCounts) {
  ProfileRun full = profile({BRENK_EXAMPLE_C});
  ProfileRun stripped = profile({BRENK_EXAMPLE_C_STRIPPED});
  EXPECT_EQ(full.blocks, stripped.blocks);
  EXPECT_EQ(full.hits, stripped.hits);
}

TEST(RealMode, ArgumentsReachTheProgram) {
  ProfileRun run = profile({BRENK_EXAMPLE_C, "3"});
  RunResult alone = run_program({BRENK_EXAMPLE_C, "3"});
  EXPECT_EQ(run.host.status, 0);
  EXPECT_EQ(run.host.out, alone.out);
}

TEST(RealMode, TemplateNamesAreEscapedInTheReport) {
  ProfileRun run = profile({BRENK_EXAMPLE_CPP});
  // This check keeps the next one from passing on a report that has no template names at all.
  EXPECT_NE(run.report.find("&lt;"), std::string::npos);
  EXPECT_EQ(run.report.find("<int"), std::string::npos);
}

TEST(RealMode, FilesThatAreNoProgramAreRefused) {
  TempDir dir;
  const auto not_elf = dir.path() / "not-elf";
  write_file(not_elf, "#!/bin/sh\necho hello\n");
  const auto truncated = dir.path() / "truncated";
  // The first 100 bytes still begin with the ELF magic, so looking at the magic alone would not
  // refuse this file.
  write_file(truncated, read_file(BRENK_EXAMPLE_C).substr(0, 100));
  for (const auto& path : {not_elf, truncated}) {
    // Both files are made executable, so that missing permission cannot be the reason for the
    // refusal.
    chmod(path.c_str(), 0755);
    RunResult r = run_program({BRENK_HOST, "--plugin", BRENK_PLUGIN, path.string()});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(path.string()), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST(RealMode, ProgramThatCannotStartEndsTheSession) {
  TempDir dir;
  const auto copy = dir.path() / "not-executable";
  write_file(copy, read_file(BRENK_EXAMPLE_C));
  // The program is complete and readable, but has no execute bit, so it is the exec that fails,
  // for root too.
  chmod(copy.c_str(), 0644);
  TempDir home;
  write_file(home.path() / "plugins" / "brenk" / "template.htm", "x");
  RunResult r = run_program(
      {BRENK_HOST, "--idadir", home.path().string(), "--plugin", BRENK_PLUGIN, copy.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, copy.string() + ": cannot be executed: Permission denied\n");
}

}  // namespace
}  // namespace brenk::testing
