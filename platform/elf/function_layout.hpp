// Choosing the functions of a program from overlapping sources (symbol
// tables, PLT stubs, call-frame entries, the entry point), so that no two
// overlap and the choice does not depend on the order the sources were read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenk {

// Where a function came from, most trusted first: on a conflict the more
// trusted one keeps its range. The entry point and the functions the dynamic
// loader calls (init_fini) are sure starts with unknown ends, so they come
// after every source with a range. Call targets (of jumps too) are found while
// decoding the others, in the gaps they leave.
enum class FunctionSource { symbol, plt_stub, call_frame, entry_point, init_fini, call_target };

struct FunctionCandidate {
  std::uint64_t start;
  std::uint64_t end;  // exclusive, above start
  FunctionSource source;
  std::string name;   // empty when unknown
  int name_rank = 0;  // among aliases of one range, the lowest rank gives the name
};

struct FunctionRange {
  std::uint64_t start;
  std::uint64_t end;
  FunctionSource source;
  std::string name;
};

// The non-overlapping functions, in ascending address order. Candidates are
// taken by source, then start, then longer range, rank and name; one whose
// start lies inside a function already taken is dropped, one that runs into a
// function taken already is cut where that one starts.
std::vector<FunctionRange> lay_out_functions(std::vector<FunctionCandidate> candidates);

}  // namespace brenk
