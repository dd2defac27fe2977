/*
 * Sums cover every entry, but only entries with hits become rows; these are pointers, so the
 * statistics must outlive the ranking.
 */
#include "report/table_ranking.hpp"

#include "report/table_markup.hpp"

namespace brenk {

TableRanking take_ranking(const RankedList& list) {
  TableRanking ranking;
  ranking.total_time = sum_total_time(list);
  ranking.total_hits = sum_hits(list);
  for (const ProfileStats* s : list)
    if (s->hits != 0) ranking.rows.push_back(s);
  return ranking;
}

TableRanking rank_for_table(RankedList& list, Ordering ordering) {
  rank_list(list, ordering);
  return take_ranking(list);
}

}  // namespace brenk
