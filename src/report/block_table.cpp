#include "report/block_table.hpp"

#include "host/host.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

void append_block_table_rows(std::string& out, RankedList& list, Ordering ordering) {
  rank_list(list, ordering);
  const std::uint64_t total_time = sum_total_time(list);
  const std::uint32_t total_hits = sum_hits(list);
  FunctionNames names;
  PercentageTexts time_shares(total_time);
  PercentageTexts hit_shares(total_hits);
  std::uint32_t row = 1;
  for (const ProfileStats* e : list) {
    if (e->hits == 0) continue;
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
  }
}

std::string block_table_rows(RankedList& list, Ordering ordering) {
  std::string out;
  append_block_table_rows(out, list, ordering);
  return out;
}

}  // namespace brenk
