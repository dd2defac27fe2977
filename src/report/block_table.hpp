// The rows of the report's block tables.
#pragma once

#include <string>

#include "analysis/ranked_list.hpp"
#include "report/address_names.hpp"
#include "report/table_ranking.hpp"
#include "report/table_rows.hpp"

namespace brenk {

// One row per block with hits: number, address, function name, time, time
// share, hits, hit share.
class BlockRows : public TableRows {
 public:
  // Asks `names` for every row's function; both must outlive the rows.
  BlockRows(const TableRanking& ranking, AddressNames& names);

  bool next_piece(RowPiece& piece) const override {
    return next_of(ranking_.rows.size(), piece);
  }
  void write(const RowPiece& piece, std::string& out) const override;

 private:
  const TableRanking& ranking_;
  const AddressNames& names_;
};

// Ranks the block list in place by `ordering`, then writes its rows.
std::string block_table_rows(RankedList& list, Ordering ordering);

}  // namespace brenk
