// The rows of the report's function tables.
#pragma once

#include <string>

#include "analysis/ranked_list.hpp"
#include "report/address_names.hpp"
#include "report/ranking_rows.hpp"
#include "report/table_ranking.hpp"

namespace brenk {

// One row per function with hits: number, name, start, time, time share,
// hits, hit share, average time.
class FunctionRows : public RankingRows {
 public:
  // Asks `names` for every row's function; both must outlive the rows.
  FunctionRows(const TableRanking& ranking, AddressNames& names) : RankingRows(ranking, names) {}

  void write(const RowPiece& piece, std::string& out) const override;
};

// Ranks the function list in place by `ordering`, then writes its rows.
std::string function_table_rows(RankedList& list, Ordering ordering);

}  // namespace brenk
