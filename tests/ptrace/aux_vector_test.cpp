/*
 * Checks the lookup of one entry in an auxiliary vector held as raw bytes, in 64-bit and in 32-bit
 * words, then the entry point read from a live process, which here is the test itself.
 */
#include "ptrace/aux_vector.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" char _start[];  // the C runtime's entry point: AT_ENTRY of this test

namespace brenk {
namespace {

template <typename Word>
std::string vector_of(std::vector<Word> words) {
  return std::string(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(Word));
}

TEST(FindAuxValue, ReadsBothWordSizesAndStopsAtTheEnd) {
  std::string wide = vector_of<std::uint64_t>(
      {AT_PHDR, 0x555555554040, AT_ENTRY, 0x555555555060, AT_NULL, 0, AT_BASE, 7});
  std::string narrow =
      vector_of<std::uint32_t>({AT_PAGESZ, 4096, AT_ENTRY, 0x56556080, AT_NULL, 0});

  EXPECT_EQ(find_aux_value(wide, true, AT_ENTRY), 0x555555555060u);
  EXPECT_EQ(find_aux_value(narrow, false, AT_ENTRY), 0x56556080u);
  EXPECT_EQ(find_aux_value(wide, true, AT_BASE), std::nullopt);                 // after AT_NULL
  // Twenty bytes hold the 16-byte AT_PHDR pair and the first 4 bytes of the AT_ENTRY tag, so no
  // whole pair is left to match.
  EXPECT_EQ(find_aux_value(wide.substr(0, 20), true, AT_ENTRY), std::nullopt);  // cut short
}

TEST(ReadEntryPoint, MatchesOurOwnEntry) {
  EXPECT_EQ(read_entry_point(::getpid(), true), reinterpret_cast<std::uint64_t>(&_start));
}

}  // namespace
}  // namespace brenk
