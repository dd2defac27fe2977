#include "report/table_rows.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "report/ordered_pieces.hpp"

namespace brenk {

bool TableRows::next_of(std::size_t rows, RowPiece& piece) {
  if (piece.to == rows) return false;
  piece.from = piece.to;
  piece.to = std::min(rows, piece.from + kPieceRows);
  return true;
}

std::string all_rows(const TableRows& rows) {
  std::string text;
  RowPiece piece;
  const unsigned threads = row_threads();
  make_in_order<RowPiece>(
      threads, 2 * threads,
      [&]() -> std::optional<RowPiece> {
        if (!rows.next_piece(piece)) return std::nullopt;
        return piece;
      },
      [&](const RowPiece& job, std::string& out) { rows.write(job, out); },
      [&](std::string_view made) { text += made; });
  return text;
}

}  // namespace brenk
