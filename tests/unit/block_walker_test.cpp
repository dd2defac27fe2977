// Where the walker finds block starts, over small databases.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "codemodel/block_walker.hpp"
#include "test_kernel.hpp"

namespace brenk {
namespace {

struct HeadSpec {
  ea_t ea;
  std::uint32_t size = 1;
  bool code = true;
  std::optional<flags_t> flags = std::nullopt;
};
struct FunctionSpec {
  ea_t start, end;
};
struct WalkCase {
  const char* name;
  std::vector<HeadSpec> heads;
  std::vector<FunctionSpec> functions;
  std::vector<std::pair<ea_t, ea_t>> jumps;  // references other than falling through
  bool falls_through;  // whether each code head also lists flow into the next code head
  std::vector<ea_t> expected;
};

std::vector<HeadSpec> code_run(ea_t start, ea_t end) {
  std::vector<HeadSpec> heads;
  for (ea_t ea = start; ea < end; ++ea) heads.push_back({ea});
  return heads;
}

template <typename... Runs>
std::vector<HeadSpec> join(Runs... runs) {
  std::vector<HeadSpec> all;
  (all.insert(all.end(), runs.begin(), runs.end()), ...);
  return all;
}

Database make_database(const WalkCase& c) {
  Database db;
  const HeadSpec* previous_code = nullptr;
  for (const HeadSpec& h : c.heads) {
    db.add_head(h.ea, h.size, h.code, h.flags);
    if (!h.code || (h.flags && (*h.flags & 0x600) != 0x600)) continue;
    if (c.falls_through && previous_code && previous_code->ea + previous_code->size == h.ea)
      db.add_cref(previous_code->ea, h.ea);
    previous_code = &h;
  }
  for (const FunctionSpec& f : c.functions) db.add_function(f.start, f.end);
  for (auto [from, to] : c.jumps) db.add_cref(from, to);
  return db;
}

std::vector<ea_t> walk(ea_t from = 0, ea_t to = BADADDR) {
  std::vector<ea_t> starts;
  for_each_block_start(from, to, [&](const ea_t& ea) { starts.push_back(ea); });
  return starts;
}

const WalkCase kCases[] = {
    {"FallThroughOnlyGivesTheEntry", code_run(0x10, 0x15), {{0x10, 0x15}}, {}, true, {0x10}},
    {"ConditionalJumpSplitsAfterTheJumpAndAtTheTarget", code_run(0x10, 0x16), {{0x10, 0x16}},
     {{0x11, 0x14}}, true, {0x10, 0x12, 0x14}},
    {"JumpToTheNextHeadIsNoSplit", code_run(0x10, 0x14), {{0x10, 0x14}}, {{0x11, 0x12}}, true,
     {0x10}},
    {"BackwardJumpMakesALoopHead", code_run(0x10, 0x16), {{0x10, 0x16}}, {{0x14, 0x11}}, true,
     {0x10, 0x11, 0x15}},
    // Data between two code heads: the earlier code head is the previous
    // position, so a jump over the data is a reference between neighbours.
    {"JumpOverDataIsBetweenNeighbours",
     join(code_run(0x10, 0x12), std::vector<HeadSpec>{{0x12, 4, false}}, code_run(0x16, 0x18)),
     {{0x10, 0x18}}, {{0x11, 0x16}}, false, {0x10}},
    {"HeadAfterDataReachedFromElsewhereIsAStart",
     join(code_run(0x10, 0x12), std::vector<HeadSpec>{{0x12, 4, false}}, code_run(0x16, 0x18)),
     {{0x10, 0x18}}, {{0x10, 0x16}}, false, {0x10, 0x11, 0x16}},
    // Code outside every function is visited (it becomes the previous
    // position) but never reported, even as a jump target.
    {"CodeOutsideFunctionsIsNeverReported", join(code_run(0x08, 0x0A), code_run(0x10, 0x14)),
     {{0x10, 0x14}}, {{0x08, 0x12}, {0x12, 0x09}}, true, {0x10, 0x12, 0x13}},
    {"HeadAfterOutsideCodeIsTestedAgainstIt",
     join(code_run(0x00, 0x02), code_run(0x08, 0x0A), std::vector<HeadSpec>{{0x0C, 4, false}},
          code_run(0x10, 0x14)),
     {{0x00, 0x02}, {0x0C, 0x14}}, {{0x09, 0x10}}, true, {0x00}},
    // The first code head inside any function is a start even when it is not
    // its function's entry; the flag holds once per walk.
    {"FirstCodeHeadInAFunctionIsAStart",
     join(std::vector<HeadSpec>{{0x10, 2, false}}, code_run(0x12, 0x15),
          std::vector<HeadSpec>{{0x20, 2, false}}, code_run(0x22, 0x24)),
     {{0x10, 0x20}, {0x20, 0x30}}, {{0x14, 0x22}}, true, {0x12}},
    {"AddressZeroIsExaminedAndReported", code_run(0x0, 0x3), {{0x0, 0x3}}, {}, true, {0x0}},
    {"NoFunctionsNoStarts", code_run(0x10, 0x14), {}, {{0x10, 0x13}}, true, {}},
    {"FlagsThatSayDataAreNotCode",
     {{0x10}, {0x11, 1, true, flags_t{0x400}}, {0x12}}, {{0x10, 0x13}}, {{0x10, 0x12}}, false,
     {0x10}},
    {"CodeHeadWithExplicitFlagsStillCounts",
     {{0x10}, {0x11, 1, true, flags_t{0x10000600}}, {0x12}}, {{0x10, 0x13}}, {{0x10, 0x12}}, true,
     {0x10, 0x11, 0x12}},
};

class BlockWalkerTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(BlockWalkerTest, ReportsExactlyTheBlockStarts) {
  const WalkCase& c = GetParam();
  testing::TestKernel kernel(make_database(c));
  EXPECT_EQ(walk(), c.expected);
}

// The outcome must not depend on whether the host lists ordinary flow as a
// code reference.
TEST_P(BlockWalkerTest, SameStartsWithOrWithoutFallThroughReferences) {
  WalkCase with = GetParam();
  WalkCase without = GetParam();
  with.falls_through = true;
  without.falls_through = false;
  std::vector<ea_t> a, b;
  {
    testing::TestKernel kernel(make_database(with));
    a = walk();
  }
  {
    testing::TestKernel kernel(make_database(without));
    b = walk();
  }
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Databases, BlockWalkerTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BlockWalker, EmptyRangeCallsNothing) {
  testing::TestKernel kernel(make_database(kCases[0]));
  EXPECT_TRUE(walk(0x10, 0x10).empty());
}

TEST(BlockWalker, EmptyDatabaseEndsWithoutStarts) {
  testing::TestKernel kernel;
  EXPECT_TRUE(walk().empty());
}

TEST(BlockWalker, HasOtherThan) {
  EXPECT_FALSE(has_other_than(5, {}));
  EXPECT_FALSE(has_other_than(5, {5, 5}));
  EXPECT_TRUE(has_other_than(5, {5, 6}));
}

TEST(BlockWalker, ReferenceListsKeepTheHostsOrder) {
  Database db = make_database(kCases[0]);
  db.add_cref(0x14, 0x11);
  db.add_cref(0x12, 0x11);
  testing::TestKernel kernel(std::move(db));
  EXPECT_EQ(code_refs_to(0x11), (std::vector<ea_t>{0x10, 0x14, 0x12}));
  EXPECT_EQ(code_refs_from(0x10), (std::vector<ea_t>{0x11}));
  EXPECT_EQ(next_code_head(0x14), BADADDR);
}

}  // namespace
}  // namespace brenk
