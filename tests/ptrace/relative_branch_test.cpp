// Direct branches read from their bytes, and pointed elsewhere.
#include "ptrace/relative_branch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenk {
namespace {

// Feeds instruction bytes to read_relative_branch and checks what it reads, then asks
// displacement_to for the four bytes that aim a branch at another target. Both take the address of
// the branch first, because a relative displacement counts from the end of the instruction, not
// from its start.
constexpr std::uint64_t at = 0x401000;

TEST(RelativeBranches, AreReadWithTheirTargetAndDisplacement) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<RelativeBranch> expected;
  };
  // Expected values are size, offset of the displacement within the bytes, target, and whether the
  // displacement has four bytes rather than one. For 75 05 the target is at + 2 + 5 = at + 7; E8
  // with displacement -5 lands back on itself.
  const Case cases[] = {
      {"jmp rel32", {0xE9, 0x10, 0, 0, 0}, RelativeBranch{5, 1, at + 5 + 0x10, true}},
      {"call rel32 back", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, RelativeBranch{5, 1, at, true}},
      {"je rel32", {0x0F, 0x84, 0x00, 0x01, 0, 0}, RelativeBranch{6, 2, at + 6 + 0x100, true}},
      {"jg rel32", {0x0F, 0x8F, 0, 0, 0, 0}, RelativeBranch{6, 2, at + 6, true}},
      {"jmp rel8", {0xEB, 0xFE}, RelativeBranch{2, 1, at, false}},
      {"jne rel8", {0x75, 0x05}, RelativeBranch{2, 1, at + 7, false}},
      {"cut short", {0x0F, 0x84, 0, 0}, std::nullopt},
      {"an operand-size prefix (rel16)", {0x66, 0xE9, 0, 0}, std::nullopt},
      {"an indirect jump", {0xFF, 0xE0}, std::nullopt},
      {"no branch", {0xC3}, std::nullopt},
      {"setcc, not jcc", {0x0F, 0x94, 0xC0}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<RelativeBranch> got = read_relative_branch(at, c.bytes);
    // Stops the test on a mismatch, so both optionals hold a value past the next line.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->size, c.expected->size) << c.what;
    EXPECT_EQ(got->displacement, c.expected->displacement) << c.what;
    EXPECT_EQ(got->target, c.expected->target) << c.what;
    EXPECT_EQ(got->wide, c.expected->wide) << c.what;
  }
}

TEST(RelativeBranches, AreRetargetedWithinReachOnly) {
  const RelativeBranch je{6, 2, at + 0x20, true};
  const RelativeBranch jne8{2, 1, at + 0x20, false};
  // The end of the je is at + 6, so reaching at takes -6: FA FF FF FF in little-endian order.
  std::optional<std::array<std::uint8_t, 4>> back = displacement_to(at, je, at);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::array<std::uint8_t, 4>{0xFA, 0xFF, 0xFF, 0xFF}));
  // The largest signed 32-bit displacement, counted from the end of the 6-byte je; one byte more
  // no longer fits.
  const std::uint64_t far = at + 6 + 0x7FFFFFFFull;
  EXPECT_TRUE(displacement_to(at, je, far));
  EXPECT_FALSE(displacement_to(at, je, far + 1));
  EXPECT_FALSE(displacement_to(at, jne8, at + 4)) << "a rel8 branch is never rewritten";
}

}  // namespace
}  // namespace brenk
