#include "ptrace/out_of_line_code.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>

#include "forked_copy.hpp"

namespace brenk {
namespace {

// Code and a scratch area at the same addresses in this process and in a
// forked copy, whose memory the copies are written to. Both lie in this
// program's data, well within reach of each other's rip-relative operands.
alignas(4096) std::array<std::uint8_t, 4096> g_code;
alignas(4096) std::array<std::uint8_t, 2 * 4096> g_scratch;

using testing::ForkedCopy;

RemoteAddress address_of(const std::uint8_t* byte) {
  return RemoteAddress{reinterpret_cast<std::uint64_t>(byte)};
}

// Where the code's instructions stand, and how long each is.
constexpr std::size_t load_at = 0;  // mov rax, [rip+0x100]: a plain copy, re-based
constexpr std::size_t load_size = 7;
constexpr std::size_t call_at = 16;  // call rel32: an emulated call
constexpr std::size_t jump_at = 32;  // jmp rel8: carried out by the pc alone
constexpr std::size_t jump_target = jump_at + 2 + 0x10;

class OutOfLineCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_code.fill(0x90);
    const std::uint8_t load[] = {0x48, 0x8B, 0x05, 0x00, 0x01, 0x00, 0x00};
    const std::uint8_t call[] = {0xE8, 0x00, 0x02, 0x00, 0x00};
    const std::uint8_t jump[] = {0xEB, 0x10};
    std::copy(std::begin(load), std::end(load), g_code.begin() + load_at);
    std::copy(std::begin(call), std::end(call), g_code.begin() + call_at);
    std::copy(std::begin(jump), std::end(jump), g_code.begin() + jump_at);
  }

  RemoteAddress code(std::size_t offset) const { return address_of(g_code.data() + offset); }
};

TEST_F(OutOfLineCodeTest, MapsEachCopyBackToTheProgramsOwnCode) {
  ForkedCopy copy;
  BreakpointTable table(copy.memory());
  for (std::size_t at : {load_at, call_at, jump_at}) ASSERT_TRUE(table.insert(code(at)));
  const RemoteAddress base = address_of(g_scratch.data());
  std::optional<OutOfLineCode> scratch =
      OutOfLineCode::create(base, g_scratch.size(), table.memory());
  ASSERT_TRUE(scratch);

  std::uint8_t site[2] = {};
  ASSERT_TRUE(table.memory().read(scratch->syscall_site(), site));
  EXPECT_EQ(site[0], 0x0F);
  EXPECT_EQ(site[1], 0x05);
  EXPECT_TRUE(scratch->holds(base));
  EXPECT_FALSE(scratch->holds(base + g_scratch.size()));

  std::optional<RemoteAddress> load = scratch->resume_point(code(load_at), table);
  std::optional<RemoteAddress> call = scratch->resume_point(code(call_at), table);
  std::optional<RemoteAddress> jump = scratch->resume_point(code(jump_at), table);
  ASSERT_TRUE(load && call && jump);
  EXPECT_EQ(*jump, code(jump_target));
  EXPECT_FALSE(scratch->holds(*jump));

  struct Case {
    const char* where;
    RemoteAddress pc;
    std::optional<RemoteAddress> origin;
  };
  const Case cases[] = {
      {"start of a plain copy", *load, code(load_at)},
      {"end of a plain copy", *load + load_size, code(load_at + load_size)},
      {"inside a plain copy", *load + 1, std::nullopt},
      {"start of an emulated call", *call, code(call_at)},
      {"inside an emulated call", *call + 5, std::nullopt},
      {"the syscall site", scratch->syscall_site(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(scratch->holds(c.pc)) << c.where;
    EXPECT_EQ(scratch->origin_of(c.pc), c.origin) << c.where;
  }
}

}  // namespace
}  // namespace brenk
