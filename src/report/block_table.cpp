#include "report/block_table.hpp"

#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

void BlockRows::write(const RowPiece& piece, std::string& out) const {
  PercentageTexts time_shares(ranking_.total_time);
  PercentageTexts hit_shares(ranking_.total_hits);
  auto row = static_cast<std::uint32_t>(piece.from + 1);
  for (std::size_t i = piece.from; i < piece.to; ++i) {
    const ProfileStats* e = ranking_.rows[i];
    write_row_start(out, row);
    write_cell(out, format_unsigned(row), "center", "");
    write_address_cell(out, e->address);
    // A breakpoint outside every function shows an empty name.
    write_cell(out, names_.name(names_.known_function(e->address)), "left", "");
    write_cell(out, format_unsigned(e->total_time), "right", " ms");
    write_cell(out, time_shares.of(e->total_time), "right", " %");
    write_cell(out, format_unsigned(e->hits), "right", "");
    write_cell(out, hit_shares.of(e->hits), "right", " %");
    out += "</tr>";
    ++row;
  }
}

std::string block_table_rows(RankedList& list, Ordering ordering) {
  const TableRanking ranking = rank_for_table(list, ordering);
  AddressNames names;
  return all_rows(BlockRows(ranking, names));
}

}  // namespace brenk
