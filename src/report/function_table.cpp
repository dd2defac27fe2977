#include "report/function_table.hpp"

#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

void FunctionRows::write(const RowPiece& piece, std::string& out) const {
  auto row = static_cast<std::uint32_t>(piece.from + 1);
  for (std::size_t i = piece.from; i < piece.to; ++i) {
    const ProfileStats* e = ranking_.rows[i];
    // A record outside every function shows an empty name and its own address.
    const std::uint32_t function = names_.known_function(e->address);
    write_row_start(out, row);
    write_cell(out, format_unsigned(row), "center", "");
    write_cell(out, names_.name(function), "left", "");
    write_address_cell(out, function ? names_.start(function) : e->address);
    write_cell(out, format_unsigned(e->total_time), "right", " ms");
    write_cell(out, format_percentage(e->total_time, ranking_.total_time), "right", " %");
    write_cell(out, format_unsigned(e->hits), "right", "");
    write_cell(out, format_percentage(e->hits, ranking_.total_hits), "right", " %");
    write_cell(out, format_average_ms(e->total_time, e->hits), "right", " ms");
    out += "</tr>";
    ++row;
  }
}

std::string function_table_rows(RankedList& list, Ordering ordering) {
  const TableRanking ranking = rank_for_table(list, ordering);
  AddressNames names;
  return all_rows(FunctionRows(ranking, names));
}

}  // namespace brenk
