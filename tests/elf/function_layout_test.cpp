// Choosing non-overlapping functions from sources that disagree.
#include "elf/function_layout.hpp"

#include <gtest/gtest.h>

namespace brenk {
namespace {

using S = FunctionSource;

// A laid-out function reduced to what the cases compare. The range is half-open, so an end equal
// to the next start means the two functions touch without overlapping.
struct Expected {
  std::uint64_t start, end;
  std::string name;
  bool operator==(const Expected&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Expected; without it a failed case would print raw bytes.
void PrintTo(const Expected& e, std::ostream* os) {
  *os << std::hex << "[" << e.start << ", " << e.end << ") " << e.name;
}

// Takes the candidates by value, so they can be moved on while the caller's case stays intact for
// its second run. The order of the result is kept, and comparing vectors checks that order too.
std::vector<Expected> lay_out(std::vector<FunctionCandidate> candidates) {
  std::vector<Expected> out;
  for (const FunctionRange& f : lay_out_functions(std::move(candidates)))
    out.push_back({f.start, f.end, f.name});
  return out;
}

TEST(FunctionLayout, ResolvesConflictsBySourceThenPosition) {
  struct Case {
    const char* what;
    std::vector<FunctionCandidate> candidates;
    std::vector<Expected> expected;
  };
  // An end of ~0ull stands for unknown and gives way to the next function's start: the entry point
  // at 0x40, followed by a frame entry at 0x60, becomes [0x40, 0x60). Among the aliases, "short"
  // loses by its range, "weak_one" by its fifth value (1 against 0), and "alpha" beats "zeta" by
  // name.
  const Case cases[] = {
      {"a frame entry agrees with a symbol: one function, the symbol's name",
       {{0x10, 0x20, S::call_frame, ""}, {0x10, 0x20, S::symbol, "f"}},
       {{0x10, 0x20, "f"}}},
      {"a frame entry starting inside a symbol's range is dropped",
       {{0x10, 0x30, S::symbol, "f"}, {0x18, 0x40, S::call_frame, ""}},
       {{0x10, 0x30, "f"}}},
      {"a frame entry running into a symbol's range is cut there",
       {{0x20, 0x30, S::symbol, "g"}, {0x10, 0x28, S::call_frame, ""}},
       {{0x10, 0x20, ""}, {0x20, 0x30, "g"}}},
      {"aliases: the longest range, then the global binding, then the name",
       {{0x10, 0x20, S::symbol, "weak_one", 1},
        {0x10, 0x20, S::symbol, "zeta", 0},
        {0x10, 0x20, S::symbol, "alpha", 0},
        {0x10, 0x18, S::symbol, "short", 0}},
       {{0x10, 0x20, "alpha"}}},
      {"the entry point fills the gap up to the next function",
       {{0x40, ~0ull, S::entry_point, ""}, {0x60, 0x70, S::call_frame, ""}},
       {{0x40, 0x60, ""}, {0x60, 0x70, ""}}},
      {"starts of unknown end do not hide one another: each runs to the next start",
       {{0x40, ~0ull, S::entry_point, ""},
        {0x50, ~0ull, S::init_fini, ""},
        {0x60, 0x70, S::call_frame, ""},
        {0x48, ~0ull, S::unsized_symbol, "frame_dummy"}},
       {{0x40, 0x48, ""}, {0x48, 0x50, "frame_dummy"}, {0x50, 0x60, ""}, {0x60, 0x70, ""}}},
      {"a symbol of size zero names the start an init array gives; inside a range it is dropped",
       {{0x50, ~0ull, S::init_fini, ""},
        {0x50, ~0ull, S::unsized_symbol, "frame_dummy"},
        {0x60, 0x70, S::symbol, "f"},
        {0x64, ~0ull, S::unsized_symbol, "label"}},
       {{0x50, 0x60, "frame_dummy"}, {0x60, 0x70, "f"}}},
      {"PLT stubs win over a frame entry that covers the whole table",
       {{0x100, 0x130, S::call_frame, ""},
        {0x110, 0x120, S::plt_stub, "puts"},
        {0x120, 0x130, S::plt_stub, "printf"},
        {0x100, 0x110, S::plt_stub, ""}},
       {{0x100, 0x110, ""}, {0x110, 0x120, "puts"}, {0x120, 0x130, "printf"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lay_out(c.candidates), c.expected) << c.what;
    // The order the sources were read in does not matter.
    std::vector<FunctionCandidate> reversed(c.candidates.rbegin(), c.candidates.rend());
    // A tie settled by whichever candidate came first would pass one of the two runs and fail the
    // other.
    EXPECT_EQ(lay_out(reversed), c.expected) << c.what << " (reversed)";
  }
}

}  // namespace
}  // namespace brenk
