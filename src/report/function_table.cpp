/*
 * Writes a function ranking as HTML table rows, numbered from 1 in the ranking's order. The
 * function record is looked up for each row and supplies its name and start; time and hit shares
 * use the ranking's totals, while the average uses the row's own figures.
 */
#include "report/function_table.hpp"

#include "host/host.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

#include <utility>

namespace brenk {

void write_function_table_rows(RowSink& sink, const TableRanking& ranking) {
  std::string& out = sink.text();
  std::uint32_t row = 1;
  for (const ProfileStats* e : ranking.rows) {
    write_row_start(out, row);
    const func_t* f = host::get_func(e->address);
    write_cell(out, format_unsigned(row), "center", "");
    // Without a function record the name stays empty, and the next cell shows the entry's own
    // address instead of a start.
    write_cell(out, f ? html_escape(function_name(*f)) : std::string(), "left", "");
    write_address_cell(out, f ? f->start_ea : e->address);
    write_cell(out, format_unsigned(e->total_time), "right", " ms");
    write_cell(out, format_percentage(e->total_time, ranking.total_time), "right", " %");
    write_cell(out, format_unsigned(e->hits), "right", "");
    write_cell(out, format_percentage(e->hits, ranking.total_hits), "right", " %");
    write_cell(out, format_average_ms(e->total_time, e->hits), "right", " ms");
    out += "</tr>";
    ++row;
    // Told only after the closing tag, so the sink sees complete rows.
    sink.end_row();
  }
}

std::string function_table_rows(RankedList& list, Ordering ordering) {
  RowSink sink;
  write_function_table_rows(sink, rank_for_table(list, ordering));
  return std::move(sink.text());
}

}  // namespace brenk
