// Ranked lists of statistics records and the orderings they are ranked by.
#pragma once

#include <list>

#include "analysis/stats_table.hpp"

namespace brenk {

// Non-owning pointers to one table's records; the table must outlive the list.
using RankedList = std::list<ProfileStats*>;

// Says whether `a` ranks above `b`.
using Ordering = bool (*)(const ProfileStats& a, const ProfileStats& b);

// A pointer to every record of `table`, in ascending address order.
RankedList make_ranked_list(const StatsTable& table);

// Stable in-place ranking: records that rank above others come first,
// equivalent ones keep their order. A list of fewer than two elements
// is left alone and the ordering is not consulted.
void rank_list(RankedList& list, Ordering ordering);

bool by_hits(const ProfileStats& a, const ProfileStats& b);
bool by_time(const ProfileStats& a, const ProfileStats& b);
// Compares truncated averages of entries with hits; entries without hits have
// no average and rank below every entry with hits, equivalent among themselves.
bool by_average_time(const ProfileStats& a, const ProfileStats& b);

}  // namespace brenk
