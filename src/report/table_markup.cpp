#include "report/table_markup.hpp"

#include <cstring>

#include "host/host.hpp"
#include "report/value_format.hpp"

namespace brenk {

void write_row_start(std::string& out, std::uint32_t row_number) {
  out += row_number % 2 ? "<tr class=\"evenLine\">" : "<tr class=\"oddLine\">";
}

void write_cell(std::string& out, std::string_view text, std::string_view alignment,
                std::string_view unit) {
  out += "<td style=\"text-align:";
  out += alignment;
  out += "\">";
  out += text;
  out += unit;
  out += "</td>";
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
  if (name == buffer) return std::string(buffer, strnlen(buffer, sizeof buffer));
  return name;
}

std::string containing_function_name_html(ea_t address) {
  const func_t* f = host::get_func(address);
  return f ? html_escape(function_name(*f)) : std::string();
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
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
