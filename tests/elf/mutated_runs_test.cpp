// The changed copies of real programs under the profiler: each runs as it does
// alone (the same exit status and output), and no breakpoint lies inside an
// instruction of the original.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "mutated_programs.hpp"
#include "objdump_listing.hpp"
#include "profile_run.hpp"

namespace brenk {
namespace {

class MutatedRuns : public ::testing::TestWithParam<test::Mutation> {
 protected:
  // The lazy binder never runs: a lazy stub's changed jump stays unused,
  // alone and under the profiler.
  static void SetUpTestSuite() { ::setenv("LD_BIND_NOW", "1", 1); }
};

TEST_P(MutatedRuns, RunAsAlone) {
  const test::Mutation& m = GetParam();
  if (!std::filesystem::exists(m.program)) GTEST_SKIP() << m.program << " is missing";
  testing::TempDir dir;
  const std::string path = (dir.path() / m.name).string();
  m.write(path);

  const testing::RunResult alone = testing::run_program({path});
  const testing::ProfileRun run = testing::profile({path});
  EXPECT_EQ(run.host.status, alone.status) << run.host.err;
  EXPECT_EQ(run.host.out, alone.out);

  std::set<ea_t> starts;
  for (const test::ListedInstruction& insn : test::objdump_listing(m.program))
    starts.insert(insn.ea);
  ASSERT_FALSE(run.blocks.empty());
  for (std::uint32_t block : run.blocks)
    EXPECT_TRUE(starts.count(block))
        << "breakpoint inside an instruction at 0x" << std::hex << block;
}

INSTANTIATE_TEST_SUITE_P(Mutations, MutatedRuns, ::testing::ValuesIn(test::mutations()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace brenk
