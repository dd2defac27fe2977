// The rows of one of the report's tables, made a piece at a time.
#pragma once

#include <cstddef>
#include <string>

#include "analysis/hit_log.hpp"

namespace brenk {

// One piece of a table's rows: the rows from index `from` up to `to`, and for
// the event log the hits they show.
struct RowPiece {
  std::size_t from = 0;
  std::size_t to = 0;
  HitLog::const_iterator hits_from, hits_to;
};

// A table's rows, ready to be made. Everything the rows need from the host
// is asked when the table is made ready, on the calling thread; making rows
// only reads, so several threads may make pieces of one table at once.
class TableRows {
 public:
  // Rows a piece: a megabyte of text or so.
  static constexpr std::size_t kPieceRows = 4096;

  virtual ~TableRows() = default;
  // Moves `piece` on to the piece after it, or to the first when it is
  // RowPiece{}; false when no rows are left.
  virtual bool next_piece(RowPiece& piece) const = 0;
  // Appends the piece's rows to `out`.
  virtual void write(const RowPiece& piece, std::string& out) const = 0;

};

// Every row of `rows`, the pieces made on several threads.
std::string all_rows(const TableRows& rows);

}  // namespace brenk
