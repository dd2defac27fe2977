// Write-back windows over a process's memory: what the process sees and
// when, here on this test's own memory through /proc/self/mem.
#include "ptrace/process_memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace brenk {
namespace {

RemoteAddress address_of(const std::uint8_t* p) {
  return RemoteAddress{reinterpret_cast<std::uint64_t>(p)};
}

TEST(ProcessMemory, AWindowWritesBackOnCloseAndKeepsReadsTrue) {
  std::vector<std::uint8_t> memory(3 * 4096);
  std::iota(memory.begin(), memory.end(), std::uint8_t{0});
  const std::vector<std::uint8_t> before = memory;
  const ProcessMemory process = ProcessMemory::open(::getpid());
  // The window covers [1000, 9000).
  ASSERT_TRUE(process.open_window(address_of(memory.data() + 1000), 8000));

  // Writes inside it stay in the window, scattered lines and neighbours.
  std::vector<std::uint8_t> wanted = before;
  struct Write {
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  const Write inside[] = {{1000, {0xAA}}, {1063, {1, 2}}, {1500, {3, 4, 5, 6, 7}},
                          {5000, {8}},    {8999, {9}}};
  for (const Write& w : inside) {
    ASSERT_TRUE(process.write(address_of(memory.data() + w.at), w.bytes));
    std::copy(w.bytes.begin(), w.bytes.end(), wanted.begin() + static_cast<std::ptrdiff_t>(w.at));
  }
  EXPECT_EQ(memory, before);

  // A read across the window's end sees the window's bytes and the process's.
  std::vector<std::uint8_t> read(20);
  ASSERT_TRUE(process.read(address_of(memory.data() + 8990), read));
  EXPECT_TRUE(std::equal(read.begin(), read.end(), wanted.begin() + 8990));

  // A write across its start reaches the process at once, and the window too.
  const std::vector<std::uint8_t> across = {0x11, 0x22, 0x33, 0x44};
  ASSERT_TRUE(process.write(address_of(memory.data() + 998), across));
  std::copy(across.begin(), across.end(), wanted.begin() + 998);
  EXPECT_EQ(memory[998], 0x11);
  ASSERT_TRUE(process.read(address_of(memory.data() + 1000), std::span(read).first(2)));
  EXPECT_EQ(read[0], 0x33);
  EXPECT_EQ(read[1], 0x44);

  ASSERT_TRUE(process.close_windows());
  EXPECT_EQ(memory, wanted);
  // Closed: writes go straight to the process.
  const std::uint8_t byte = 0x55;
  ASSERT_TRUE(process.write(address_of(memory.data() + 2000), std::span(&byte, 1)));
  EXPECT_EQ(memory[2000], 0x55);
}

TEST(ProcessMemory, AWindowOverUnreadableMemoryIsRefused) {
  const ProcessMemory process = ProcessMemory::open(::getpid());
  EXPECT_FALSE(process.open_window(RemoteAddress{0x1000}, 64));
  // No window stayed behind.
  std::vector<std::uint8_t> memory(64, 7);
  const std::uint8_t byte = 1;
  ASSERT_TRUE(process.write(address_of(memory.data()), std::span(&byte, 1)));
  EXPECT_EQ(memory[0], 1);
}

}  // namespace
}  // namespace brenk
