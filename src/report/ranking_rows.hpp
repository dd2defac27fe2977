// The rows of a table that shows a ranking: one row per ranked entry.
#pragma once

#include <algorithm>
#include <cstddef>

#include "report/address_names.hpp"
#include "report/table_ranking.hpp"
#include "report/table_rows.hpp"

namespace brenk {

// The function and block tables: pieces of the ranking's rows, each row
// naming the function of its entry's address.
class RankingRows : public TableRows {
 public:
  bool next_piece(RowPiece& piece) const override {
    const std::size_t rows = ranking_.rows.size();
    if (piece.to == rows) return false;
    piece.from = piece.to;
    piece.to = std::min(rows, piece.from + kPieceRows);
    return true;
  }

 protected:
  // Asks `names` for the function of every row's address; both must outlive
  // the rows.
  RankingRows(const TableRanking& ranking, AddressNames& names) : ranking_(ranking), names_(names) {
    for (const ProfileStats* e : ranking.rows) names.function_of(e->address);
  }

  const TableRanking& ranking_;
  const AddressNames& names_;
};

}  // namespace brenk
