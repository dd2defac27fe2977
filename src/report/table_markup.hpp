// The markup shared by every report table: rows with alternating classes,
// aligned cells with unit texts, address cells, function names and list sums.
// A table's rows are appended to one string, with nothing between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "analysis/ranked_list.hpp"
#include "host_abi.hpp"

namespace brenk {

// "<tr class=\"evenLine\">" for odd row numbers, "oddLine" for even ones.
void write_row_start(std::string& out, std::uint32_t row_number);
// "<td style=\"text-align:ALIGN\">" TEXT UNIT "</td>"; the text is written unchanged.
void write_cell(std::string& out, std::string_view text, std::string_view alignment,
                std::string_view unit);
// The pieces of the two above, for a writer that puts a row together itself:
// the row opening for `row_number`, the opening of a cell with `alignment`,
// and the cell closing.
std::string_view row_opening(std::uint32_t row_number);
std::string cell_opening(std::string_view alignment);
inline constexpr std::string_view kCellClosing = "</td>";
// A centred cell holding format_address(address).
void write_address_cell(std::string& out, ea_t address);

// The host's name of the function that begins at f's start; empty when none is known.
std::string function_name(const func_t& f);
// The name of the function that holds `address`, escaped for HTML; empty in no function.
std::string containing_function_name_html(ea_t address);

// The texts of format_percentage(part, whole) for the one whole of a table
// column, each made once: many rows share their hit counts and times.
class PercentageTexts {
 public:
  explicit PercentageTexts(std::uint64_t whole) : whole_(whole) {}
  const std::string& of(std::uint32_t part);

 private:
  std::uint64_t whole_;
  std::unordered_map<std::uint32_t, std::string> by_part_;
};

// `text` with &, <, >, ", ' and % replaced by character references, so that
// it reads as itself in HTML and never as a placeholder of the report.
std::string html_escape(std::string_view text);

// Sum of total_time over every entry, exact in 64 bits.
std::uint64_t sum_total_time(const RankedList& list);
// Sum of hits over every entry, modulo 2^32.
std::uint32_t sum_hits(const RankedList& list);

}  // namespace brenk
