/*
 * Keeps addresses in a sorted vector, with a parallel vector of removed flags. Removing only sets
 * a flag, which spares shifting the tail; add can clear it again, and list drops the flagged
 * entries before it hands the vector out. The two vectors must change together.
 */
#include "kernel/breakpoint_set.hpp"

#include <algorithm>

namespace brenk {

std::size_t BreakpointSet::find(ea_t ea) const {
  if (addresses_.empty() || addresses_.back() < ea) return npos;
  // The hint is only a guess, checked against the address, so a stale one costs nothing but the
  // search. Flagged entries are found too; callers test the flag.
  if (hint_ < addresses_.size() && addresses_[hint_] == ea) return hint_;
  auto it = std::lower_bound(addresses_.begin(), addresses_.end(), ea);
  if (it == addresses_.end() || *it != ea) return npos;
  return static_cast<std::size_t>(it - addresses_.begin());
}

bool BreakpointSet::add(ea_t ea) {
  if (addresses_.empty() || addresses_.back() < ea) {
    addresses_.push_back(ea);
    removed_.push_back(0);
    return true;
  }
  auto it = std::lower_bound(addresses_.begin(), addresses_.end(), ea);
  const auto at = it - addresses_.begin();
  if (*it == ea) {
    if (!removed_[static_cast<std::size_t>(at)]) return false;
    removed_[static_cast<std::size_t>(at)] = 0;
    --removed_count_;
    return true;
  }
  addresses_.insert(it, ea);
  removed_.insert(removed_.begin() + at, 0);
  return true;
}

bool BreakpointSet::remove(ea_t ea) {
  const std::size_t at = find(ea);
  if (at == npos || removed_[at]) return false;
  removed_[at] = 1;
  // Removing in ascending order finds the next address here without a search.
  hint_ = at + 1;
  // The last one deleted: nothing is left to keep.
  if (++removed_count_ == addresses_.size()) {
    addresses_.clear();
    removed_.clear();
    removed_count_ = 0;
    hint_ = 0;
  }
  return true;
}

bool BreakpointSet::contains(ea_t ea) const {
  const std::size_t at = find(ea);
  return at != npos && !removed_[at];
}

void BreakpointSet::compact() const {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < addresses_.size(); ++i)
    if (!removed_[i]) addresses_[kept++] = addresses_[i];
  addresses_.resize(kept);
  removed_.assign(kept, 0);
  removed_count_ = 0;
  // Positions have shifted, so the search starts afresh.
  hint_ = 0;
}

const std::vector<ea_t>& BreakpointSet::list() const {
  if (removed_count_ != 0) compact();
  return addresses_;
}

}  // namespace brenk
