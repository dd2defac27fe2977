#include "analysis/ranked_list.hpp"

namespace brenk {

RankedList make_ranked_list(const StatsTable& table) {
  RankedList list;
  for (const auto& [address, record] : table) list.push_back(record.get());
  return list;
}

void rank_list(RankedList& list, Ordering ordering) {
  if (list.size() < 2) return;
  // std::list::sort is a stable merge sort that relinks nodes.
  list.sort([ordering](const ProfileStats* a, const ProfileStats* b) { return ordering(*a, *b); });
}

bool by_hits(const ProfileStats& a, const ProfileStats& b) { return a.hits > b.hits; }

bool by_time(const ProfileStats& a, const ProfileStats& b) { return a.total_time > b.total_time; }

bool by_average_time(const ProfileStats& a, const ProfileStats& b) {
  if (a.hits == 0) return false;
  if (b.hits == 0) return true;
  return a.total_time / a.hits > b.total_time / b.hits;
}

}  // namespace brenk
