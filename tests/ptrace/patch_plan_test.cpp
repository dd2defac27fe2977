// Which block starts take a 5-byte jump, which a short jump to a hop, and
// where the hops go: laid out on made-up blocks.
#include "ptrace/patch_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace brenk {
namespace {

// Added to every block and pc before planning and subtracted from the results, so the tables can
// use small offsets.
constexpr std::uint64_t base = 0x401000;

// Both kinds of patch are folded into this one shape. Zero can stand for "no hop" because a hop
// starts at least five bytes into its host, and no block here lies below base.
struct Expected {
  std::uint64_t block;  // offset from base
  std::size_t cover;
  std::uint64_t hop;    // offset from base; 0: a 5-byte jump
};

// A candidate lists the instruction ends at which its cover may stop. With {3, 7, 10, ...} the
// jump alone needs 7, the first end of at least five; hosting a hop needs ten bytes, five for each
// jump, so the cover grows to 10 and the hop sits at 5.
TEST(PatchPlan, ShortBlocksJumpToHopsInTheCoveredBytesOfNearbyPatches) {
  struct Case {
    const char* what;
    std::vector<PatchCandidate> candidates;  // blocks as offsets from base
    std::vector<std::uint64_t> pcs;          // offsets from base
    std::vector<Expected> expected;          // every patch, in address order
  };
  // A short jump reaches 128 bytes back from its own end: from block 200 that is 74, beyond the 20
  // bytes block 0 can cover. With a cover of 15 the host has room at 5 and 10 only, so block 19
  // gets no patch. In the nearest-room case block 12 jumps forward to 19 rather than back to 5,
  // block 30 takes 24, and block 0 keeps its minimal cover.
  const Case cases[] = {
      {"a 3-byte block takes the room of the block before it, which covers more",
       {{0, {3, 7, 10, 14, 20}}, {20, {3}}},
       {},
       {{0, 10, 0}, {20, 3, 5}}},
      {"no room within reach: it stays a trap",
       {{0, {3, 7, 10, 14, 20}}, {200, {3}}},
       {},
       {{0, 7, 0}}},
      {"a block without five bytes of cover hosts nothing",
       {{0, {3, 7}}, {7, {2}}},
       {},
       {{0, 7, 0}}},
      {"two hops share a host, a third has no room left",
       {{0, {5, 10, 15}}, {15, {2}}, {17, {2}}, {19, {2}}},
       {},
       {{0, 15, 0}, {15, 2, 5}, {17, 2, 10}}},
      {"each short jump takes the nearest room",
       {{0, {5, 12}}, {12, {2}}, {14, {9, 16}}, {30, {3}}},
       {},
       {{0, 5, 0}, {12, 2, 19}, {14, 16, 0}, {30, 3, 24}}},
      {"a thread inside a host's bytes keeps the hop out",
       {{0, {3, 7, 10, 14, 20}}, {20, {3}}},
       {8},
       {{0, 7, 0}}},
      {"a thread inside a short jump's two bytes keeps it a trap",
       {{0, {3, 7, 10, 14, 20}}, {20, {3}}},
       {21},
       {{0, 7, 0}}},
      {"a thread at a block start is no obstacle",
       {{0, {3, 7, 10, 14, 20}}, {20, {3}}},
       {0, 20},
       {{0, 10, 0}, {20, 3, 5}}},
      {"a block with one byte of cover stays a trap",
       {{0, {3, 7, 10, 14, 20}}, {20, {1}}},
       {},
       {{0, 7, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<PatchCandidate> candidates = c.candidates;
    for (PatchCandidate& candidate : candidates) candidate.block += base;
    std::vector<std::uint64_t> pcs;
    for (std::uint64_t pc : c.pcs) pcs.push_back(base + pc);
    const PatchPlan plan = PatchPlan::make(candidates, pcs);
    std::vector<Expected> got;
    for (const PlannedJump& j : plan.jumps) got.push_back({j.block - base, j.cover, 0});
    for (const PlannedShortJump& s : plan.short_jumps) {
      got.push_back({s.block - base, s.cover, s.hop - base});
      // The hop lies in its host's cover, past the host's own jump.
      bool in_host = false;
      for (const PlannedJump& j : plan.jumps) {
        // Both ends count: a hop at 10 in a 15-byte cover ends exactly at the host's end and is
        // still inside.
        in_host = in_host || (j.block == s.host && s.hop >= j.block + 5 && s.hop + 5 <= j.block + j.cover);
      }
      EXPECT_TRUE(in_host) << c.what;
    }
    // Jumps and short jumps come from separate lists, so they are merged by address to match the
    // table.
    std::sort(got.begin(), got.end(), [](const Expected& a, const Expected& b) { return a.block < b.block; });
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].block, c.expected[i].block) << c.what;
      EXPECT_EQ(got[i].cover, c.expected[i].cover) << c.what << " block " << got[i].block;
      EXPECT_EQ(got[i].hop, c.expected[i].hop) << c.what << " block " << got[i].block;
    }
  }
}

// take_in() answers whether some patch ends up running the whole branch, and may lengthen that
// patch's cover to do so. The expected lists also check that a refusal leaves the plan as it was.
TEST(PatchPlan, APatchsCoverGrowsToRunABranchOfItsBlock) {
  struct Case {
    const char* what;
    std::vector<PatchCandidate> candidates;
    std::vector<std::uint64_t> pcs;
    std::uint64_t from, to;  // the branch, offsets from base
    bool taken_in;
    std::vector<Expected> expected;  // every patch, in address order
  };
  // Growth needs the branch's end among the listed ends: 14 is there, 16 is not. Being listed is
  // not enough, as 44 is refused for length and 14 for the thread at 12. In the short jump's case
  // the branch ends 4 bytes into block 20, so its cover must be 4 while its hop stays at 5.
  const Case cases[] = {
      {"grown up to it", {{0, {3, 7, 10, 14}}}, {}, 10, 14, true, {{0, 14, 0}}},
      {"run already", {{0, {3, 7, 10, 14}}}, {}, 3, 7, true, {{0, 7, 0}}},
      {"not the end of a safe run", {{0, {3, 7, 10}}}, {}, 10, 16, false, {{0, 7, 0}}},
      {"past what a stub may run", {{0, {5, 38, 44}}}, {}, 38, 44, false, {{0, 5, 0}}},
      {"a thread inside", {{0, {3, 7, 10, 14}}}, {12}, 10, 14, false, {{0, 7, 0}}},
      {"a short jump's block grows too",
       {{0, {3, 7, 10, 14, 20}}, {20, {2, 4}}},
       {},
       22, 24, true,
       {{0, 10, 0}, {20, 4, 5}}},
      {"before every patch", {{10, {3, 7}}}, {}, 2, 8, false, {{10, 7, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<PatchCandidate> candidates = c.candidates;
    for (PatchCandidate& candidate : candidates) candidate.block += base;
    std::vector<std::uint64_t> pcs;
    for (std::uint64_t pc : c.pcs) pcs.push_back(base + pc);
    PatchPlan plan = PatchPlan::make(candidates, pcs);
    // The same shifted candidates go in again, as they hold the ends a cover may grow to.
    EXPECT_EQ(plan.take_in(candidates, base + c.from, base + c.to), c.taken_in) << c.what;
    std::vector<Expected> got;
    for (const PlannedJump& j : plan.jumps) got.push_back({j.block - base, j.cover, 0});
    // Nothing is sorted here: the rows match because each 5-byte jump in these cases lies before
    // the short jump. A case with the reverse order would need the sort used above.
    for (const PlannedShortJump& s : plan.short_jumps) got.push_back({s.block - base, s.cover, s.hop - base});
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].block, c.expected[i].block) << c.what;
      EXPECT_EQ(got[i].cover, c.expected[i].cover) << c.what;
      EXPECT_EQ(got[i].hop, c.expected[i].hop) << c.what;
    }
  }
}

}  // namespace
}  // namespace brenk
