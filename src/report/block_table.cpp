#include "report/block_table.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "report/ordered_pieces.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

namespace {

// Appends to `out` the rows from `from` up to `to` of the ranking, the first
// numbered `row`, calling end_row() after each; name_of(i) gives the name of
// the function holding the block of row index i.
template <class NameOf, class EndRow>
void write_rows(std::string& out, const TableRanking& ranking, std::size_t from, std::size_t to,
                NameOf name_of, EndRow end_row) {
  PercentageTexts time_shares(ranking.total_time);
  PercentageTexts hit_shares(ranking.total_hits);
  auto row = static_cast<std::uint32_t>(from + 1);
  for (std::size_t i = from; i < to; ++i) {
    const ProfileStats* e = ranking.rows[i];
    write_row_start(out, row);
    write_cell(out, format_unsigned(row), "center", "");
    write_address_cell(out, e->address);
    write_cell(out, name_of(i), "left", "");
    write_cell(out, format_unsigned(e->total_time), "right", " ms");
    write_cell(out, time_shares.of(e->total_time), "right", " %");
    write_cell(out, format_unsigned(e->hits), "right", "");
    write_cell(out, hit_shares.of(e->hits), "right", " %");
    out += "</tr>";
    ++row;
    end_row();
  }
}

// Rows a piece when several threads make them.
constexpr std::size_t kPieceRows = 4096;

struct RowRange {
  std::size_t from, to;
};

}  // namespace

void write_block_table_rows(RowSink& sink, const TableRanking& ranking, AddressNames& names) {
  // A breakpoint outside every function shows an empty name.
  auto name_at = [&](ea_t address) { return names.name(names.function_of(address)); };
  const std::size_t rows = ranking.rows.size();
  const unsigned threads = row_threads();
  if (threads < 2 || rows <= 2 * kPieceRows) {
    write_rows(
        sink.text(), ranking, 0, rows,
        [&](std::size_t i) { return name_at(ranking.rows[i]->address); }, [&] { sink.end_row(); });
    return;
  }
  // Every row's function known first, asking the host here for any `names`
  // does not know; then the rows a piece at a time on other threads, written
  // in order here.
  for (const ProfileStats* e : ranking.rows) names.function_of(e->address);
  auto known_name = [&](std::size_t i) {
    return names.name(names.known_function(ranking.rows[i]->address));
  };
  std::size_t next = 0;
  make_in_order<RowRange>(
      threads, 2 * threads,
      [&]() -> std::optional<RowRange> {
        if (next == rows) return std::nullopt;
        const RowRange range{next, std::min(rows, next + kPieceRows)};
        next = range.to;
        return range;
      },
      [&](const RowRange& range, std::string& text) {
        write_rows(
            text, ranking, range.from, range.to, known_name, [] {});
      },
      [&](std::string_view text) { sink.append_whole(text); });
}

std::string block_table_rows(RankedList& list, Ordering ordering) {
  AddressNames names;
  RowSink sink;
  write_block_table_rows(sink, rank_for_table(list, ordering), names);
  return std::move(sink.text());
}

}  // namespace brenk
