#include "analysis/ranked_list.hpp"

#include <algorithm>
#include <vector>

namespace brenk {

RankedList make_ranked_list(const StatsTable& table) {
  RankedList list;
  for (const auto& [address, record] : table) list.push_back(record.get());
  return list;
}

void rank_list(RankedList& list, Ordering ordering) {
  if (list.size() < 2) return;
  // A stable sort of the pointers in one array, written back over the list's
  // cells in their order: the order a stable merge sort of the list would
  // give (the orderings are strict weak orders), without following its links
  // through memory at every step of the sort.
  std::vector<ProfileStats*> ranked(list.begin(), list.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [ordering](const ProfileStats* a, const ProfileStats* b) {
                     return ordering(*a, *b);
                   });
  std::copy(ranked.begin(), ranked.end(), list.begin());
}

bool by_hits(const ProfileStats& a, const ProfileStats& b) { return a.hits > b.hits; }

bool by_time(const ProfileStats& a, const ProfileStats& b) { return a.total_time > b.total_time; }

bool by_average_time(const ProfileStats& a, const ProfileStats& b) {
  if (a.hits == 0) return false;
  if (b.hits == 0) return true;
  return a.total_time / a.hits > b.total_time / b.hits;
}

}  // namespace brenk
