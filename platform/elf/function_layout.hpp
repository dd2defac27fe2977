// Choosing the functions of a program from overlapping sources (symbol
// tables, PLT stubs, call-frame entries, the entry point), so that no two
// overlap and the choice does not depend on the order the sources were read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenk {

// Where a function came from, most trusted first: on a conflict the more
// trusted one keeps its range. Symbols without a size, the entry point and the
// functions the dynamic loader calls (init_fini) are sure starts with unknown
// ends, so they come after every source with a range. The rest are found
// while decoding the others, in the code they leave unclaimed, and each is
// kept only when it decodes cleanly (see FunctionFinder): targets of calls
// and jumps, code pointers that relocations store in the data, endbr
// instructions after padding, and the starts of the gaps left last.
enum class FunctionSource {
  symbol,
  plt_stub,
  call_frame,
  unsized_symbol,
  entry_point,
  init_fini,
  call_target,
  code_pointer,
  endbr,
  gap,
};

// Whether functions from `source` come with their end (the first three);
// the others run to the next function's start.
constexpr bool end_is_known(FunctionSource source) {
  return source == FunctionSource::symbol || source == FunctionSource::plt_stub ||
         source == FunctionSource::call_frame;
}

// A short name of `source` for tables and messages: "symbol", "plt_stub" ...
const char* source_name(FunctionSource source);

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

// The non-overlapping functions, in ascending address order. Candidates with
// a known end are taken by source, then start, then longer range, rank and
// name; one whose start lies inside a function already taken is dropped, one
// that runs into a function taken already is cut where that one starts. Then
// each candidate of unknown end whose start lies in none of those is taken,
// the first by source, rank and name of those at one start giving the name,
// and runs to the next start taken or to its own end (its region's).
std::vector<FunctionRange> lay_out_functions(std::vector<FunctionCandidate> candidates);

}  // namespace brenk
