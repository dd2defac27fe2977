#include "ptrace/breakpoint_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "forked_copy.hpp"

namespace brenk {
namespace {

// Three pages at the same address in this process and in a forked copy: the
// copy's memory is what the table patches.
alignas(4096) std::array<std::uint8_t, 3 * 4096> g_text;

using testing::ForkedCopy;

RemoteAddress text_at(std::size_t offset) {
  return RemoteAddress{reinterpret_cast<std::uint64_t>(g_text.data()) + offset};
}

std::array<std::uint8_t, 3 * 4096> read_text(const ProcessMemory& memory) {
  std::array<std::uint8_t, 3 * 4096> bytes{};
  EXPECT_TRUE(memory.read(text_at(0), bytes));
  return bytes;
}

class BreakpointTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < g_text.size(); ++i)
      g_text[i] = static_cast<std::uint8_t>(i * 7 + 1);
    g_text[100] = int3_opcode;  // an int3 of the program's own
  }
};

TEST_F(BreakpointTableTest, InsertManyPatchesOnlyTheBreakpointBytes) {
  ForkedCopy copy;
  BreakpointTable table(copy.memory());
  const std::size_t offsets[] = {0, 1, 4000, 4000 + 4097, 3 * 4096 - 1};
  std::vector<RemoteAddress> addresses;
  for (std::size_t offset : offsets) addresses.push_back(text_at(offset));
  addresses.push_back(text_at(1));             // twice
  addresses.push_back(RemoteAddress{0x1000});  // never mapped

  std::vector<RemoteAddress> failed = table.insert_many(addresses);

  EXPECT_EQ(failed, std::vector<RemoteAddress>{RemoteAddress{0x1000}});
  EXPECT_EQ(table.size(), std::size(offsets));
  auto expected = g_text;
  for (std::size_t offset : offsets) {
    expected[offset] = int3_opcode;
    EXPECT_EQ(table.original(text_at(offset)), g_text[offset]);
  }
  EXPECT_EQ(read_text(table.memory()), expected);
}

TEST_F(BreakpointTableTest, LiftedBreakpointsReturnOnlyWhenTheLastStepperLowers) {
  ForkedCopy copy;
  BreakpointTable table(copy.memory());
  const RemoteAddress at = text_at(4096 + 5);
  const std::uint8_t original = g_text[4096 + 5];
  enum Op { insert, remove, lift, lower };
  struct Step {
    Op op;
    std::uint8_t byte;  // in memory afterwards
    bool contained;
  };
  const Step steps[] = {
      {insert, int3_opcode, true}, {lift, original, true},      {lift, original, true},
      {lower, original, true},     {remove, original, false},   {insert, original, true},
      {lower, int3_opcode, true},  {remove, original, false},   {lower, original, false},
      {insert, int3_opcode, true}, {insert, int3_opcode, true}, {remove, original, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    switch (steps[i].op) {
      case insert:
        EXPECT_TRUE(table.insert(at));
        break;
      case remove:
        table.remove(at);
        break;
      case lift:
        table.lift(at);
        break;
      case lower:
        table.lower(at);
        break;
    }
    std::uint8_t byte = 0;
    ASSERT_TRUE(table.memory().read(at, std::span(&byte, 1)));
    EXPECT_EQ(byte, steps[i].byte) << "after step " << i;
    EXPECT_EQ(table.contains(at), steps[i].contained) << "after step " << i;
  }
  EXPECT_TRUE(table.ever_held(at));
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(BreakpointTableTest, AnInt3OfTheProgramIsNeverTakenForOurs) {
  ForkedCopy copy;
  BreakpointTable table(copy.memory());
  ASSERT_TRUE(table.insert(text_at(100)));
  table.remove(text_at(100));
  EXPECT_FALSE(table.ever_held(text_at(100)));
  EXPECT_FALSE(table.ever_held(text_at(101)));
}

TEST_F(BreakpointTableTest, RestoreIntoPutsOriginalsBackInAForkedChild) {
  ForkedCopy parent;
  ForkedCopy child;  // stands for a fork of `parent`, which inherits its int3 bytes
  BreakpointTable table(parent.memory());
  const std::size_t offsets[] = {3, 4096, 2 * 4096 + 17};
  std::vector<RemoteAddress> addresses;
  for (std::size_t offset : offsets) addresses.push_back(text_at(offset));
  ASSERT_TRUE(table.insert_many(addresses).empty());
  table.lift(addresses[1]);  // a thread of the parent is stepping over it
  const std::uint8_t int3 = int3_opcode;
  ProcessMemory child_memory = child.memory();
  for (RemoteAddress at : addresses) ASSERT_TRUE(child_memory.write(at, std::span(&int3, 1)));

  table.restore_into(child_memory);

  EXPECT_EQ(read_text(child_memory), g_text);
}

}  // namespace
}  // namespace brenk
