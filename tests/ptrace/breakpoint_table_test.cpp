/*
 * Checks what a table of int3 breakpoints writes into another process's code and what it remembers
 * of the bytes it replaced. Tests fork copies of this process and give a copy's memory to a
 * BreakpointTable. g_text on this side is not patched, so it serves as the record of the program's
 * own bytes when a copy is read back. Breakpoints are inserted first, because jumps, hops and
 * branch entries build on addresses that already trap. Later tests take these layers away again,
 * by removal, by switching patches off or by restoring a forked child, and compare whole pages so
 * that a stray write anywhere shows.
 */
#include "ptrace/breakpoint_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "forked_copy.hpp"

namespace brenk {
namespace {

// Three pages at the same address in this process and in a forked copy: the
// copy's memory is what the table patches.
alignas(4096) std::array<std::uint8_t, 3 * 4096> g_text;

using testing::ForkedCopy;

// The offset is not checked against the array; callers keep it below 3 * 4096. The pointer taken
// here names the same byte in a copy because a fork keeps the address layout.
RemoteAddress text_at(std::size_t offset) {
  return RemoteAddress{reinterpret_cast<std::uint64_t>(g_text.data()) + offset};
}

// A failed read is recorded as a test failure but does not stop the caller, which then compares
// whatever the array holds.
std::array<std::uint8_t, 3 * 4096> read_text(const ProcessMemory& memory) {
  std::array<std::uint8_t, 3 * 4096> bytes{};
  EXPECT_TRUE(memory.read(text_at(0), bytes));
  return bytes;
}

class BreakpointTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fill has to happen before the test body forks, since a copy takes g_text as it stands at
    // that moment. Neighbours differ by 7 modulo 256 (offset 0 holds 1, offset 1 holds 8), so an
    // original put back one byte off is noticed.
    for (std::size_t i = 0; i < g_text.size(); ++i)
      g_text[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The pattern would give 701 mod 256 = 189 here. With an int3 instead, inserting and removing
    // a breakpoint leaves the byte looking the same throughout.
    g_text[100] = int3_opcode;  // an int3 of the program's own
  }
};

TEST_F(BreakpointTableTest, InsertManyPatchesOnlyTheBreakpointBytes) {
  ForkedCopy copy;
  BreakpointTable table(copy.memory());
  // Spread over all three pages: 0, 1 and 4000 in the first, 8097 in the second, and 12287, the
  // very last byte, in the third. The pair 0 and 1 shows that adjacent breakpoints keep separate
  // originals.
  const std::size_t offsets[] = {0, 1, 4000, 4000 + 4097, 3 * 4096 - 1};
  std::vector<RemoteAddress> addresses;
  for (std::size_t offset : offsets) addresses.push_back(text_at(offset));
  addresses.push_back(text_at(1));             // twice
  addresses.push_back(RemoteAddress{0x1000});  // never mapped

  std::vector<RemoteAddress> failed = table.insert_many(addresses);

  // Only the unmapped address is reported. The repeated one is no failure, and it does not stop
  // the others from going in.
  EXPECT_EQ(failed, std::vector<RemoteAddress>{RemoteAddress{0x1000}});
  EXPECT_EQ(table.size(), std::size(offsets));
  auto expected = g_text;
  for (std::size_t offset : offsets) {
    expected[offset] = int3_opcode;
    // For offset 1, which was given twice, this must be 8. Had the second insertion saved what it
    // found in memory, the original would now be an int3.
    EXPECT_EQ(table.original(text_at(offset)), g_text[offset]);
  }
  EXPECT_EQ(read_text(table.memory()), expected);
}

// Lifts are counted, insertions are not. While the count is above zero the program's byte stays in
// memory, whatever is inserted or removed meanwhile, and the table's membership changes
// independently of it.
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
  // Two lifts and one lower leave one stepper, so removing and inserting again still shows the
  // original; the next lower brings the int3 back. The lower after the second remove finds nothing
  // to bring back. At the end two insertions are undone by a single remove.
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
  // Removal takes the address out of size() and contains(), but the table still remembers having
  // held it.
  EXPECT_TRUE(table.ever_held(at));
  EXPECT_EQ(table.size(), 0u);
}

// Where the original byte is itself an int3, ever_held() answers false after removal, unlike for
// an ordinary byte. A trap there belongs to the program. Offset 101, the address just past that
// int3, was never inserted and must not match either.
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
  // The lift takes the int3 out of the parent's memory only. The child is given one at this
  // address all the same, so restore_into() must cover lifted entries too and cannot go by what
  // the parent's memory shows.
  table.lift(addresses[1]);  // a thread of the parent is stepping over it
  const std::uint8_t int3 = int3_opcode;
  ProcessMemory child_memory = child.memory();
  for (RemoteAddress at : addresses) ASSERT_TRUE(child_memory.write(at, std::span(&int3, 1)));

  table.restore_into(child_memory);

  EXPECT_EQ(read_text(child_memory), g_text);
}


// The layout from the host on: its 5-byte jump at 0 to 4, the hop at 5 to 9, the user's 2-byte
// jump at 40 and 41. The order matters: the host must be patched before it can take the hop, and
// the hop must be there before the user's jump leads to it.
TEST_F(BreakpointTableTest, AShortJumpsHopLivesInItsHostAndGoesBeforeIt) {
  ForkedCopy copy;
  BreakpointTable table(copy.memory());
  const RemoteAddress host = text_at(4096), user = text_at(4096 + 40), other = text_at(4096 + 60);
  const RemoteAddress hop = host + 5;
  ASSERT_TRUE(table.insert_many(std::vector{host, user, other}).empty());
  const std::array<std::uint8_t, 5> host_jump{0xE9, 1, 2, 3, 4};
  const std::array<std::uint8_t, 5> hop_jump{0xE9, 5, 6, 7, 8};
  // A short jump counts from its own end, 40 + 2 = 42, so reaching the hop at 5 takes 5 - 42 =
  // -37, stored as the byte 219.
  const std::array<std::uint8_t, 2> user_jump{0xEB, static_cast<std::uint8_t>(5 - 42)};
  ASSERT_TRUE(table.patch(host, host_jump));
  ASSERT_TRUE(table.add_hop(hop, host, user, hop_jump));
  ASSERT_TRUE(table.patch(user, user_jump));
  EXPECT_FALSE(table.add_hop(text_at(4096 + 80), user, other, hop_jump)) << "a short jump hosts no hop";

  // The bytes in memory for each state of the table, from `host` on.
  auto expect_bytes = [&](bool patches, bool hops, bool user_trap, bool host_trap,
                          const char* what) {
    // Starts from the program's bytes and lays ours over them. A trapping host or user contributes
    // one int3 only, so the remaining bytes of its jump are expected to be the program's again.
    // `other` is never patched and traps in every state.
    auto expected = g_text;
    auto put = [&](RemoteAddress at, std::span<const std::uint8_t> bytes) {
      std::copy(bytes.begin(), bytes.end(), expected.begin() + (at.value - text_at(0).value));
    };
    const std::uint8_t int3 = int3_opcode;
    if (hops) put(hop, hop_jump);
    put(host, patches && !host_trap ? std::span<const std::uint8_t>(host_jump) : std::span(&int3, 1));
    put(user, patches && !user_trap ? std::span<const std::uint8_t>(user_jump) : std::span(&int3, 1));
    put(other, std::span(&int3, 1));
    EXPECT_EQ(read_text(table.memory()), expected) << what;
  };
  expect_bytes(true, true, false, false, "patched");
  EXPECT_EQ(table.hop_user(hop), user);
  EXPECT_TRUE(table.inside_patch(hop + 1));
  std::array<std::uint8_t, 64> original{};
  // The 64 bytes span the host's jump, the hop, the user's jump and the trap at 60, so every kind
  // of change made so far has to be hidden in one read.
  ASSERT_TRUE(table.read_original(host, original));
  EXPECT_TRUE(std::equal(original.begin(), original.end(), g_text.begin() + 4096)) << "read as the program wrote it";

  table.set_patches_on(false);
  expect_bytes(false, true, true, true, "trapping for a while: the hop stays");
  table.set_patches_on(true);
  expect_bytes(true, true, false, false, "jumping again");

  ForkedCopy child;
  ProcessMemory child_memory = child.memory();
  table.restore_into(child_memory);
  EXPECT_EQ(read_text(child_memory), g_text) << "a forked child";

  // A block start found inside the host's bytes: the user traps first, then
  // the hop and the host are the program's bytes again.
  ASSERT_TRUE(table.insert(hop + 2));
  // The new breakpoint is at 7, inside the hop's 5 to 9. What remains is four single traps: no
  // byte of either jump or of the hop may survive between them.
  auto expected = g_text;
  for (RemoteAddress at : {host, user, other, hop + 2})
    expected[at.value - text_at(0).value] = int3_opcode;
  EXPECT_EQ(read_text(table.memory()), expected);
  EXPECT_FALSE(table.is_patch(host));
  EXPECT_FALSE(table.is_patch(user));
  EXPECT_EQ(table.hop_user(hop), std::nullopt);
  EXPECT_EQ(table.patch_count(), 0u);
}

// An entry stub's first bytes: its gate, open.
std::array<std::uint8_t, 8> g_stub = {entry_gate::opcode, entry_gate::open, 0xE9, 0, 0, 0, 0, 0x90};

// Follows one branch whose 4-byte displacement at 300 is pointed at a stub for the block at 200.
// The stub lies in g_stub, outside g_text, so whole-text comparisons do not see its gate and
// byte_at() reads it separately.
TEST_F(BreakpointTableTest, ARetargetedBranchGoesBackWithEveryOtherByteOfOurs) {
  ForkedCopy copy;
  BreakpointTable table(copy.memory());
  const RemoteAddress block = text_at(200), displacement = text_at(300);
  const RemoteAddress stub{reinterpret_cast<std::uint64_t>(g_stub.data())};
  const RemoteAddress gate = stub + entry_gate::byte_offset;
  const std::array<std::uint8_t, 4> to_stub{1, 2, 3, 4};
  ASSERT_TRUE(table.insert_many(std::vector{block, text_at(402), text_at(500)}).empty());
  EXPECT_FALSE(table.retarget(displacement, block, to_stub)) << "no entry yet";
  ASSERT_TRUE(table.add_entry(block, stub));
  EXPECT_FALSE(table.add_entry(block, stub)) << "one entry a block";
  ASSERT_TRUE(table.retarget(displacement, block, to_stub));
  const struct {
    const char* what;
    RemoteAddress displacement;
  } refused[] = {
      {"another branch's bytes", displacement + 3},
      {"a breakpoint's byte", text_at(400)},
  };
  // Both overlap by their last bytes only: 303 to 306 shares byte 303 with the branch already
  // retargeted, and 400 to 403 covers the breakpoint at 402. A refusal must not change the count.
  for (const auto& r : refused) EXPECT_FALSE(table.retarget(r.displacement, block, to_stub)) << r.what;
  EXPECT_EQ(table.retargeted_count(), 1u);

  auto byte_at = [&](RemoteAddress at) {
    std::uint8_t b = 0;
    EXPECT_TRUE(table.memory().read(at, std::span(&b, 1)));
    return b;
  };
  auto expected_text = [&](bool retargeted) {
    auto expected = g_text;
    for (std::size_t offset : {200, 402, 500}) expected[offset] = int3_opcode;
    if (retargeted) std::copy(to_stub.begin(), to_stub.end(), expected.begin() + 300);
    return expected;
  };
  EXPECT_EQ(read_text(table.memory()), expected_text(true));
  std::array<std::uint8_t, 8> original{};
  // Reads 298 to 305, so the four replaced bytes lie in the middle with untouched ones on both
  // sides.
  ASSERT_TRUE(table.read_original(displacement - 2, original));
  EXPECT_TRUE(std::equal(original.begin(), original.end(), g_text.begin() + 298))
      << "read as the program wrote it";

  // Its gate closes while patches trap and while the breakpoint is removed;
  // the branch keeps leading to the stub meanwhile.
  table.set_patches_on(false);
  EXPECT_EQ(byte_at(gate), entry_gate::closed);
  EXPECT_EQ(table.entry_of(block), stub);
  table.set_patches_on(true);
  EXPECT_EQ(byte_at(gate), entry_gate::open);
  // Removing the breakpoint hides the entry without forgetting it: entry_of() answers nothing, yet
  // inserting the block again reopens the gate and gives the same stub with no second add_entry().
  table.remove(block);
  EXPECT_EQ(byte_at(gate), entry_gate::closed);
  EXPECT_EQ(table.entry_of(block), std::nullopt);
  EXPECT_EQ(read_text(table.memory())[300], to_stub[0]);
  ASSERT_TRUE(table.insert(block));
  EXPECT_EQ(byte_at(gate), entry_gate::open);
  EXPECT_EQ(table.entry_of(block), stub);

  // A forked child gets the program's bytes, and a closed gate.
  ForkedCopy child;
  ProcessMemory child_memory = child.memory();
  table.restore_into(child_memory);
  EXPECT_EQ(read_text(child_memory), g_text);
  // The child was forked from this process, where g_stub holds an open gate, so a closed one can
  // only come from restore_into().
  std::uint8_t child_gate = 0;
  ASSERT_TRUE(child_memory.read(gate, std::span(&child_gate, 1)));
  EXPECT_EQ(child_gate, entry_gate::closed);

  // A patch written over the displacement puts it back first.
  ASSERT_TRUE(table.insert(displacement - 1));
  // The jump covers 299 to 303 and with it the whole displacement. If it kept the retargeted bytes
  // as its originals, the remove below would write them back with no record left that they are
  // ours.
  ASSERT_TRUE(table.patch(displacement - 1, std::array<std::uint8_t, 5>{0xE9, 9, 9, 9, 9}));
  EXPECT_EQ(table.retargeted_count(), 0u);
  table.remove(displacement - 1);
  auto expected = expected_text(false);
  EXPECT_EQ(read_text(table.memory()), expected);
}

// patch_many() leaves the table and the memory as patch() one by one does,
// the refusals included, through windows over the code or without, split
// into parts of one patch or of several.
TEST_F(BreakpointTableTest, PatchManyDoesWhatPatchDoesOneByOne) {
  // Traps every 16 bytes but at 160 (none there); 176 is removed, 48 lifted
  // and 96 patched already: patch() refuses those four.
  std::vector<std::size_t> traps;
  for (std::size_t offset = 0; offset < 4096 + 512; offset += 16) {
    if (offset != 160) traps.push_back(offset);
  }
  // Apart from the four refused, this leaves 0, 16, 112, 4080, 4096, 4112 and 4592: patches on
  // both sides of a page boundary, and the last trap of all. Jumps are 5 bytes and traps 16 apart,
  // so none overlap.
  const std::size_t asked[] = {0, 16, 48, 96, 112, 160, 176, 4080, 4096, 4096 + 16, 4096 + 496};
  // The offset's low byte goes into the jump, so patches asked for within one page differ and a
  // mix-up between them shows in memory.
  auto jump_at = [](std::size_t offset) {
    return std::array<std::uint8_t, patch_jump_size>{0xE9, static_cast<std::uint8_t>(offset), 1,
                                                     2, 3};
  };
  // Run on both tables, so that any later difference comes from patch_many(). A failed ASSERT in
  // here leaves only the lambda, not the test.
  auto prepare = [&](BreakpointTable& table) {
    std::vector<RemoteAddress> addresses;
    for (std::size_t offset : traps) addresses.push_back(text_at(offset));
    ASSERT_TRUE(table.insert_many(addresses).empty());
    table.remove(text_at(176));
    table.lift(text_at(48));
    ASSERT_TRUE(table.patch(text_at(96), jump_at(96)));
  };
  struct Case {
    bool windowed;
    std::size_t least_a_part;  // patches
  };
  // A least part of 100 exceeds the 11 patches asked for, so they cannot be divided into two parts
  // of that size; 1 and 3 leave room for several.
  for (const Case c : {Case{false, 1}, Case{false, 100}, Case{true, 1}, Case{true, 3}}) {
    SCOPED_TRACE(::testing::Message() << "windowed " << c.windowed << ", parts of at least "
                                    << c.least_a_part);
    ForkedCopy one_copy, many_copy;
    BreakpointTable one(one_copy.memory()), many(many_copy.memory());
    prepare(one);
    prepare(many);
    if (c.windowed) {
      // Opened only after prepare(). Two pages are enough, as the last patch ends at 4592 + 4 =
      // 4596.
      ASSERT_TRUE(one.memory().open_window(text_at(0), 2 * 4096));
      ASSERT_TRUE(many.memory().open_window(text_at(0), 2 * 4096));
    }
    std::vector<std::uint8_t> one_made;
    for (std::size_t offset : asked) one_made.push_back(one.patch(text_at(offset), jump_at(offset)));
    const std::vector<std::uint8_t> many_made = many.patch_many(
        std::size(asked),
        [&](std::size_t i) {
          return std::optional<BreakpointTable::NearPatch>{
              BreakpointTable::NearPatch{text_at(asked[i]), jump_at(asked[i])}};
        },
        WorkParts(std::size(asked), c.least_a_part, 4));
    // Also called in the cases that opened no window, where it must succeed as well. The memory is
    // compared only after closing.
    ASSERT_TRUE(one.memory().close_windows());
    ASSERT_TRUE(many.memory().close_windows());

    // Compared position by position, so each refusal must be reported at the index of its own
    // request, however the work was split.
    EXPECT_EQ(many_made, one_made);
    EXPECT_EQ(read_text(many.memory()), read_text(one.memory()));
    EXPECT_EQ(many.patch_count(), one.patch_count());
    for (std::size_t offset : asked) {
      EXPECT_EQ(many.is_patch(text_at(offset)), one.is_patch(text_at(offset))) << offset;
      std::array<std::uint8_t, 8> many_bytes{}, one_bytes{};
      ASSERT_TRUE(many.read_original(text_at(offset), many_bytes));
      ASSERT_TRUE(one.read_original(text_at(offset), one_bytes));
      EXPECT_EQ(many_bytes, one_bytes) << offset;
    }
    // Turned back into traps alike: the entries keep the same bytes.
    one.set_patches_on(false);
    many.set_patches_on(false);
    EXPECT_EQ(read_text(many.memory()), read_text(one.memory()));
  }
}

}  // namespace
}  // namespace brenk
