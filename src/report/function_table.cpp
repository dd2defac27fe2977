#include "report/function_table.hpp"

#include "host/host.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

void append_function_table_rows(std::string& out, RankedList& list, Ordering ordering) {
  rank_list(list, ordering);
  const std::uint64_t total_time = sum_total_time(list);
  const std::uint32_t total_hits = sum_hits(list);
  std::uint32_t row = 1;
  for (const ProfileStats* e : list) {
    if (e->hits == 0) continue;
    write_row_start(out, row);
    const func_t* f = host::get_func(e->address);
    write_cell(out, format_unsigned(row), "center", "");
    write_cell(out, f ? html_escape(function_name(*f)) : std::string(), "left", "");
    write_address_cell(out, f ? f->start_ea : e->address);
    write_cell(out, format_unsigned(e->total_time), "right", " ms");
    write_cell(out, format_percentage(e->total_time, total_time), "right", " %");
    write_cell(out, format_unsigned(e->hits), "right", "");
    write_cell(out, format_percentage(e->hits, total_hits), "right", " %");
    write_cell(out, format_average_ms(e->total_time, e->hits), "right", " ms");
    out += "</tr>";
    ++row;
  }
}

std::string function_table_rows(RankedList& list, Ordering ordering) {
  std::string out;
  append_function_table_rows(out, list, ordering);
  return out;
}

}  // namespace brenk
