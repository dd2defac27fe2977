// The rows of the report's block tables.
#pragma once

#include <string>

#include "analysis/ranked_list.hpp"
#include "report/address_names.hpp"
#include "report/ranking_rows.hpp"
#include "report/table_ranking.hpp"

namespace brenk {

// One row per block with hits: number, address, function name, time, time
// share, hits, hit share.
class BlockRows : public RankingRows {
 public:
  // Asks `names` for every row's function; both must outlive the rows.
  BlockRows(const TableRanking& ranking, AddressNames& names) : RankingRows(ranking, names) {}

  void write(const RowPiece& piece, std::string& out) const override;
};

// Ranks the block list in place by `ordering`, then writes its rows.
std::string block_table_rows(RankedList& list, Ordering ordering);

}  // namespace brenk
