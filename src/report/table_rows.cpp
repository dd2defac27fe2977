#include "report/table_rows.hpp"

#include <optional>
#include <string_view>

#include "report/ordered_pieces.hpp"

namespace brenk {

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
