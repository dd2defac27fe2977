/*
 * Flattens nested ranges into sorted stretches, so that a lookup is one binary search. add
 * collects ranges, finish paints them by rising depth and then discards them, and at reads only
 * the painted result.
 */
#include "dwarf/function_ranges.hpp"

#include <algorithm>
#include <iterator>
#include <map>

namespace brenk {

void FunctionRanges::add(std::uint64_t lo, std::uint64_t hi, unsigned depth, std::uint32_t name) {
  if (lo < hi) ranges_.push_back({lo, hi, depth, name});
}

void FunctionRanges::finish() {
  // Paint shallow ranges first so the deeper ones lie over them; a stretch
  // runs from its key to the next key.
  std::stable_sort(ranges_.begin(), ranges_.end(),
                   [](const Range& a, const Range& b) { return a.depth < b.depth; });
  std::map<std::uint64_t, std::uint32_t> paint;
  for (const Range& r : ranges_) {
    auto after_hi = paint.upper_bound(r.hi);
    // Whatever covered hi must go on after it. With A over [0, 100) and a deeper B over [20, 30),
    // the keys become 0 A, 20 B, 30 A, 100 kNone.
    const std::uint32_t resumes = after_hi == paint.begin() ? kNone : std::prev(after_hi)->second;
    paint.erase(paint.lower_bound(r.lo), after_hi);
    paint.emplace(r.lo, r.name);
    paint.emplace(r.hi, resumes);
  }
  ranges_.clear();
  ranges_.shrink_to_fit();
  stretches_.clear();
  // Neighbours with the same name merge into one stretch.
  for (const auto& [start, name] : paint)
    if (stretches_.empty() || stretches_.back().second != name) stretches_.emplace_back(start, name);
}

std::optional<std::uint32_t> FunctionRanges::at(std::uint64_t address) const {
  auto it = std::upper_bound(stretches_.begin(), stretches_.end(), address,
                             [](std::uint64_t a, const auto& s) { return a < s.first; });
  if (it == stretches_.begin() || std::prev(it)->second == kNone) return std::nullopt;
  return std::prev(it)->second;
}

}  // namespace brenk
