#include "report/table_markup.hpp"

#include <cstring>

#include "host/host.hpp"
#include "report/value_format.hpp"

namespace brenk {

std::string_view row_opening(std::uint32_t row_number) {
  return row_number % 2 ? "<tr class=\"evenLine\">" : "<tr class=\"oddLine\">";
}

void write_row_start(std::string& out, std::uint32_t row_number) { out += row_opening(row_number); }

// Writes an empty cell and cuts the closing off its end, so the opening cannot drift apart from
// what write_cell produces.
std::string cell_opening(std::string_view alignment) {
  std::string cell;
  write_cell(cell, "", alignment, "");
  cell.resize(cell.size() - kCellClosing.size());
  return cell;
}

namespace {

template <std::size_t N>
char* put(char* to, const char (&literal)[N]) {
  // N counts the literal's terminating zero, which must not end up in the cell.
  std::memcpy(to, literal, N - 1);
  return to + N - 1;
}

char* put(char* to, std::string_view piece) {
  // An empty view may carry a null pointer, which memcpy must not get.
  if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
  return to + piece.size();
}

}  // namespace

void write_cell(std::string& out, std::string_view text, std::string_view alignment,
                std::string_view unit) {
  static constexpr char kOpen[] = "<td style=\"text-align:";
  static constexpr char kEndOfOpen[] = "\">";
  static constexpr char kClose[] = "</td>";
  const std::size_t size = sizeof kOpen - 1 + alignment.size() + sizeof kEndOfOpen - 1 +
                           text.size() + unit.size() + sizeof kClose - 1;
  // The report writes millions of cells: a cell is put together on the stack
  // and appended in one piece when it fits.
  char cell[256];
  // The put calls below do not check for room, so the size must count every piece they copy. A
  // cell of exactly 256 bytes still fits, because no terminating zero is stored.
  if (size > sizeof cell) {
    for (std::string_view piece : {std::string_view(kOpen), alignment, std::string_view(kEndOfOpen),
                                   text, unit, std::string_view(kClose)})
      out += piece;
    return;
  }
  char* p = put(cell, kOpen);
  p = put(p, alignment);
  p = put(p, kEndOfOpen);
  p = put(p, text);
  p = put(p, unit);
  put(p, kClose);
  out.append(cell, size);
}

void write_address_cell(std::string& out, ea_t address) {
  out += "<td style=\"text-align:center\">";
  out += format_address(address);
  out += "</td>";
}

std::string function_name(const func_t& f) {
  char buffer[200] = {};
  const char* name = host::get_func_name(f.start_ea, buffer, sizeof buffer);
  if (!name) return {};
  // When the answer is the buffer itself, the search for its end stops after 200 bytes, even if no
  // zero byte is there.
  if (name == buffer) return std::string(buffer, strnlen(buffer, sizeof buffer));
  return name;
}

std::string containing_function_name_html(ea_t address) {
  const func_t* f = host::get_func(address);
  return f ? html_escape(function_name(*f)) : std::string();
}

// The part alone is enough as the key, since the whole is fixed when the object is made.
const std::string& PercentageTexts::of(std::uint32_t part) {
  auto known = by_part_.find(part);
  if (known == by_part_.end())
    known = by_part_.emplace(part, format_percentage(part, whole_)).first;
  return known->second;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // The report's placeholders begin and end with '%': inserted text that
      // held one would be expanded by a later pass.
      case '%':
        out += "&#37;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::uint64_t sum_total_time(const RankedList& list) {
  std::uint64_t sum = 0;
  for (const ProfileStats* s : list) sum += s->total_time;
  return sum;
}

std::uint32_t sum_hits(const RankedList& list) {
  std::uint32_t sum = 0;
  for (const ProfileStats* s : list) sum += s->hits;
  return sum;
}

}  // namespace brenk
