#include "report/report.hpp"

#include <functional>
#include <utility>

#include "host/host.hpp"
#include "plugin/plugin.hpp"
#include "report/ranking_tables.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"
#include "report/whole_file.hpp"

namespace brenk {

std::string plugin_folder() { return std::string(host::plugins_directory()) + "/brenk"; }

void replace_all(std::string& document, const std::string& placeholder, const std::string& value) {
  if (placeholder.empty()) return;
  std::size_t found = document.find(placeholder);
  if (found == std::string::npos) return;
  // Built in one pass into a new string: a value of hundreds of megabytes is
  // copied once, not moved once per occurrence.
  std::string result;
  result.reserve(document.size() + value.size());
  std::size_t from = 0;
  while (found != std::string::npos) {
    result.append(document, from, found - from);
    result += value;
    from = found + placeholder.size();
    found = document.find(placeholder, from);
  }
  result.append(document, from, std::string::npos);
  document = std::move(result);
}

namespace {

std::uint32_t count_hit(const RankedList& list) {
  std::uint32_t n = 0;
  for (const ProfileStats* s : list)
    if (s->hits != 0) ++n;
  return n;
}

}  // namespace

void generate_report(const HitLog& log, RankedList& blocks, RankedList& functions) {
  host::msg("Generating the output file...\n");
  const std::string folder = plugin_folder();
  const std::string template_path = folder + "/template.htm";
  const std::string report_path = folder + "/" + "results.html";

  std::string document;
  if (!read_whole_file(template_path, document)) {
    host::msg("Could not read template file\n");
    return;
  }

  const auto function_count = static_cast<std::uint32_t>(host::get_func_qty());
  const std::uint32_t hit_functions = count_hit(functions);
  const std::uint32_t not_hit_functions = function_count - hit_functions;
  const std::uint32_t block_count = host::get_bpt_qty();
  const std::uint32_t hit_blocks = count_hit(blocks);
  const std::uint32_t not_hit_blocks = block_count - hit_blocks;

  // Each value is made just before its own pass, whether or not the
  // placeholder occurs: the table passes rank the lists in this order, and
  // later tables inherit the tie order of earlier ones.
  const std::pair<const char*, std::function<std::string()>> passes[] = {
      {"%FILENAME%", [] { return html_escape(input_file_path()); }},
      {"%NUMBER_OF_FUNCTIONS%", [&] { return format_unsigned(function_count); }},
      {"%NUMBER_OF_HIT_FUNCTIONS%", [&] { return format_unsigned(hit_functions); }},
      {"%NUMBER_OF_HIT_FUNCTIONS_PERCENTAGE%",
       [&] { return format_percentage(hit_functions, function_count); }},
      {"%NUMBER_OF_NOT_HIT_FUNCTIONS%", [&] { return format_unsigned(not_hit_functions); }},
      {"%NUMBER_OF_NOT_HIT_FUNCTIONS_PERCENTAGE%",
       [&] { return format_percentage(not_hit_functions, function_count); }},
      {"%NUMBER_OF_BLOCKS%", [&] { return format_unsigned(block_count); }},
      {"%NUMBER_OF_HIT_BLOCKS%", [&] { return format_unsigned(hit_blocks); }},
      {"%NUMBER_OF_HIT_BLOCKS_PERCENTAGE%",
       [&] { return format_percentage(hit_blocks, block_count); }},
      {"%NUMBER_OF_NOT_HIT_BLOCKS%", [&] { return format_unsigned(not_hit_blocks); }},
      {"%NUMBER_OF_NOT_HIT_BLOCKS_PERCENTAGE%",
       [&] { return format_percentage(not_hit_blocks, block_count); }},
      {"%FUNCTIONS_BY_HITS%", [&] { return function_table_rows(functions, by_hits); }},
      {"%FUNCTIONS_BY_TIME%", [&] { return function_table_rows(functions, by_time); }},
      {"%FUNCTIONS_BY_AVERAGE_TIME%",
       [&] { return function_table_rows(functions, by_average_time); }},
      {"%BLOCKS_BY_HITS%", [&] { return block_table_rows(blocks, by_hits); }},
      {"%BLOCKS_BY_TIME%", [&] { return block_table_rows(blocks, by_time); }},
      {"%ALL_EVENTS%", [&] { return event_log_rows(log); }},
  };
  for (const auto& [placeholder, value] : passes) replace_all(document, placeholder, value());

  if (!write_whole_file(report_path, document)) host::msg("Could not write report file\n");
}

}  // namespace brenk
