/*
 * Turns a ranking of blocks into HTML table rows, numbered from 1 in the ranking's order, with
 * shares measured against the ranking's totals. Rows are built directly in the sink's text.
 */
#include "report/block_table.hpp"

#include "host/host.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

#include <utility>

namespace brenk {

void write_block_table_rows(RowSink& sink, const TableRanking& ranking) {
  // Taken once and used again after each end_row, so the sink must keep the same string object
  // throughout.
  std::string& out = sink.text();
  // One object serves all rows, since blocks of the same function ask for the same name.
  FunctionNames names;
  PercentageTexts time_shares(ranking.total_time);
  PercentageTexts hit_shares(ranking.total_hits);
  std::uint32_t row = 1;
  for (const ProfileStats* e : ranking.rows) {
    write_row_start(out, row);
    write_cell(out, format_unsigned(row), "center", "");
    write_address_cell(out, e->address);
    // A breakpoint outside every function shows an empty name.
    const func_t* f = host::get_func(e->address);
    write_cell(out, f ? std::string_view(names.of(*f)) : std::string_view(), "left", "");
    write_cell(out, format_unsigned(e->total_time), "right", " ms");
    write_cell(out, time_shares.of(e->total_time), "right", " %");
    write_cell(out, format_unsigned(e->hits), "right", "");
    write_cell(out, hit_shares.of(e->hits), "right", " %");
    out += "</tr>";
    ++row;
    sink.end_row();
  }
}

std::string block_table_rows(RankedList& list, Ordering ordering) {
  RowSink sink;
  write_block_table_rows(sink, rank_for_table(list, ordering));
  // text() is a call, not a local variable, so without std::move the string would be copied.
  return std::move(sink.text());
}

}  // namespace brenk
