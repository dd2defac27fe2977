// One ranking of a statistics list as its table shows it.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/ranked_list.hpp"

namespace brenk {

// The entries that get a row (those with hits), in the order of the ranking,
// and the list's sums over every entry, against which the rows' shares are
// computed. Taken when the table's pass ranks the list, so that the rows can
// be written later, after other passes have ranked the list again.
struct TableRanking {
  std::vector<const ProfileStats*> rows;
  std::uint64_t total_time = 0;
  std::uint32_t total_hits = 0;
};

// The ranking of `list` in its present order.
TableRanking take_ranking(const RankedList& list);
// Ranks `list` by `ordering` in place, then takes its ranking.
TableRanking rank_for_table(RankedList& list, Ordering ordering);

}  // namespace brenk
