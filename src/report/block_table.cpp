#include "report/ranking_tables.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

std::string block_table_rows(RankedList& list, Ordering ordering) {
  rank_list(list, ordering);
  const std::uint64_t total_time = sum_total_time(list);
  const std::uint32_t total_hits = sum_hits(list);
  std::string out;
  std::uint32_t row = 1;
  for (const ProfileStats* e : list) {
    if (e->hits == 0) continue;
    write_row_start(out, row);
    write_cell(out, format_unsigned(row), "center", "");
    write_address_cell(out, e->address);
    // A breakpoint outside every function shows an empty name.
    write_cell(out, containing_function_name_html(e->address), "left", "");
    write_cell(out, format_unsigned(e->total_time), "right", " ms");
    write_cell(out, format_percentage(e->total_time, total_time), "right", " %");
    write_cell(out, format_unsigned(e->hits), "right", "");
    write_cell(out, format_percentage(e->hits, total_hits), "right", " %");
    out += "</tr>";
    ++row;
  }
  return out;
}

}  // namespace brenk
