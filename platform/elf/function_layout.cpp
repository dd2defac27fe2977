/*
 * Turns overlapping function candidates into ascending, disjoint ranges. Candidates of known end
 * are placed first, in order of source, and those of unknown end may start only in what these
 * leave free. The last pass cuts each open range at the next start, so it has to follow the merge
 * of both groups.
 */
#include "elf/function_layout.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace brenk {

const char* source_name(FunctionSource source) {
  switch (source) {
    case FunctionSource::symbol:
      return "symbol";
    case FunctionSource::plt_stub:
      return "plt_stub";
    case FunctionSource::call_frame:
      return "call_frame";
    case FunctionSource::unsized_symbol:
      return "unsized_symbol";
    case FunctionSource::entry_point:
      return "entry_point";
    case FunctionSource::init_fini:
      return "init_fini";
    case FunctionSource::call_target:
      return "call_target";
    case FunctionSource::code_pointer:
      return "code_pointer";
    case FunctionSource::endbr:
      return "endbr";
    case FunctionSource::gap:
      return "gap";
  }
  return "?";
}

std::vector<FunctionRange> lay_out_functions(std::vector<FunctionCandidate> candidates) {
  // The ends are compared crosswise, so for the same source and start the longest range comes
  // first and wins.
  std::sort(candidates.begin(), candidates.end(),
            [](const FunctionCandidate& a, const FunctionCandidate& b) {
              return std::tie(a.source, a.start, b.end, a.name_rank, a.name) <
                     std::tie(b.source, b.start, a.end, b.name_rank, b.name);
            });
  std::map<std::uint64_t, FunctionRange> taken;
  // Stable, so that both groups keep the sorted order that decides between duplicates.
  auto open =
      std::stable_partition(candidates.begin(), candidates.end(),
                            [](const FunctionCandidate& c) { return end_is_known(c.source); });
  for (auto it = candidates.begin(); it != open; ++it) {
    FunctionCandidate& c = *it;
    if (c.end <= c.start) continue;
    auto next = taken.upper_bound(c.start);
    if (next != taken.begin() && std::prev(next)->second.end > c.start) continue;
    // With [0x200, 0x300) taken, [0x180, 0x280) shrinks to [0x180, 0x200), while a start at 0x250
    // was dropped above.
    const std::uint64_t end = next != taken.end() ? std::min(c.end, next->first) : c.end;
    taken.emplace_hint(next, c.start, FunctionRange{c.start, end, c.source, std::move(c.name)});
  }
  // Starts of unknown ends do not hide one another: each ends at the next.
  std::map<std::uint64_t, FunctionRange> starts;
  for (auto it = open; it != candidates.end(); ++it) {
    FunctionCandidate& c = *it;
    if (c.end <= c.start || starts.count(c.start)) continue;
    auto next = taken.upper_bound(c.start);
    if (next != taken.begin() && std::prev(next)->second.end > c.start) continue;
    starts.emplace(c.start, FunctionRange{c.start, c.end, c.source, std::move(c.name)});
  }
  // Loses nothing: a start equal to a taken one lies inside that non-empty range and was skipped.
  taken.merge(starts);
  std::vector<FunctionRange> functions;
  functions.reserve(taken.size());
  for (auto it = taken.begin(); it != taken.end(); ++it) {
    FunctionRange& range = it->second;
    // The next start may be of either kind; the last range keeps its candidate's end.
    if (auto next = std::next(it); next != taken.end() && !end_is_known(range.source))
      range.end = std::min(range.end, next->first);
    functions.push_back(std::move(range));
  }
  return functions;
}

}  // namespace brenk
