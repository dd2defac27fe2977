#include "report/report.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "host/file_names.hpp"
#include "host/host.hpp"
#include "report/block_table.hpp"
#include "report/event_table.hpp"
#include "report/function_table.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"
#include "report/whole_file.hpp"

namespace brenk {

std::string plugin_folder() { return std::string(host::plugins_directory()) + "/brenk"; }

namespace {

// Appends the value of one pass to the document.
using ValueWriter = std::function<void(std::string&)>;

// One pass of replace_all, made inside the document's own buffer. The value is
// written once, straight into the document at the first occurrence, and copied
// from there to every later one; only the text after the first occurrence is
// set aside while the value is written. The occurrences are those of the
// document as it was, left to right and without overlap, so inserted text is
// not searched by this pass. Without any occurrence (an empty placeholder has
// none) the value is still made, into a scratch string, and thrown away.
void replace_in_place(std::string& document, std::string_view placeholder,
                      const ValueWriter& write_value) {
  const std::size_t first = placeholder.empty() ? std::string::npos : document.find(placeholder);
  if (first == std::string::npos) {
    std::string unused;
    write_value(unused);
    return;
  }
  const std::string rest(document, first + placeholder.size());
  document.resize(first);
  const std::size_t value_at = document.size();
  write_value(document);
  const std::size_t value_size = document.size() - value_at;
  std::size_t from = 0;
  for (std::size_t found = rest.find(placeholder); found != std::string::npos;
       found = rest.find(placeholder, from)) {
    document.append(rest, from, found - from);
    // Room first, so that the value copied from stays where it is.
    document.reserve(document.size() + value_size);
    document.append(document.data() + value_at, value_size);
    from = found + placeholder.size();
  }
  document.append(rest, from, std::string::npos);
}

std::uint32_t count_hit(const RankedList& list) {
  std::uint32_t n = 0;
  for (const ProfileStats* s : list)
    if (s->hits != 0) ++n;
  return n;
}

// A generous guess at the size of the finished report, so that its document
// is allocated once instead of growing through copies. The rows hold at most
// a few hundred characters of markup and figures besides a function name; the
// names are guessed from those of the first hits. A report that turns out
// larger (long names, placeholders that occur more than once) only grows as
// it would have without the guess.
std::size_t estimated_report_size(std::size_t template_size, const HitLog& log,
                                  std::uint32_t hit_blocks, std::uint32_t hit_functions) {
  constexpr std::size_t kFunctionRow = 400;
  constexpr std::size_t kBlockRow = 352;
  constexpr std::size_t kEventRow = 192;
  constexpr std::size_t kSampledHits = 256;
  std::size_t name = 0;
  std::size_t sampled = 0;
  ea_t last_start = BADADDR;
  for (const HitEvent& e : log) {
    if (sampled++ == kSampledHits) break;
    const func_t* f = host::get_func(e.address);
    if (!f || f->start_ea == last_start) continue;
    last_start = f->start_ea;
    name = std::max(name, html_escape(function_name(*f)).size());
  }
  return template_size + 3 * std::size_t{hit_functions} * (kFunctionRow + name) +
         2 * std::size_t{hit_blocks} * (kBlockRow + name) + log.size() * (kEventRow + name);
}

}  // namespace

void replace_all(std::string& document, const std::string& placeholder, const std::string& value) {
  if (placeholder.empty() || document.find(placeholder) == std::string::npos) return;
  replace_in_place(document, placeholder, [&value](std::string& out) { out += value; });
}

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

  // Only a hint: a report that cannot have its room in advance still grows.
  try {
    document.reserve(estimated_report_size(document.size(), log, hit_blocks, hit_functions));
  } catch (const std::exception&) {
  }

  // Each value is made just before its own pass, whether or not the
  // placeholder occurs: the table passes rank the lists in this order, and
  // later tables inherit the tie order of earlier ones. The table rows are
  // written straight into the document.
  const std::pair<const char*, ValueWriter> passes[] = {
      {"%FILENAME%", [](std::string& out) { out += html_escape(host::input_file_path()); }},
      {"%NUMBER_OF_FUNCTIONS%", [&](std::string& out) { out += format_unsigned(function_count); }},
      {"%NUMBER_OF_HIT_FUNCTIONS%",
       [&](std::string& out) { out += format_unsigned(hit_functions); }},
      {"%NUMBER_OF_HIT_FUNCTIONS_PERCENTAGE%",
       [&](std::string& out) { out += format_percentage(hit_functions, function_count); }},
      {"%NUMBER_OF_NOT_HIT_FUNCTIONS%",
       [&](std::string& out) { out += format_unsigned(not_hit_functions); }},
      {"%NUMBER_OF_NOT_HIT_FUNCTIONS_PERCENTAGE%",
       [&](std::string& out) { out += format_percentage(not_hit_functions, function_count); }},
      {"%NUMBER_OF_BLOCKS%", [&](std::string& out) { out += format_unsigned(block_count); }},
      {"%NUMBER_OF_HIT_BLOCKS%", [&](std::string& out) { out += format_unsigned(hit_blocks); }},
      {"%NUMBER_OF_HIT_BLOCKS_PERCENTAGE%",
       [&](std::string& out) { out += format_percentage(hit_blocks, block_count); }},
      {"%NUMBER_OF_NOT_HIT_BLOCKS%",
       [&](std::string& out) { out += format_unsigned(not_hit_blocks); }},
      {"%NUMBER_OF_NOT_HIT_BLOCKS_PERCENTAGE%",
       [&](std::string& out) { out += format_percentage(not_hit_blocks, block_count); }},
      {"%FUNCTIONS_BY_HITS%",
       [&](std::string& out) { append_function_table_rows(out, functions, by_hits); }},
      {"%FUNCTIONS_BY_TIME%",
       [&](std::string& out) { append_function_table_rows(out, functions, by_time); }},
      {"%FUNCTIONS_BY_AVERAGE_TIME%",
       [&](std::string& out) { append_function_table_rows(out, functions, by_average_time); }},
      {"%BLOCKS_BY_HITS%",
       [&](std::string& out) { append_block_table_rows(out, blocks, by_hits); }},
      {"%BLOCKS_BY_TIME%",
       [&](std::string& out) { append_block_table_rows(out, blocks, by_time); }},
      {"%ALL_EVENTS%", [&](std::string& out) { append_event_log_rows(out, log); }},
  };
  for (const auto& [placeholder, write_value] : passes)
    replace_in_place(document, placeholder, write_value);

  std::error_code error;
  if (!write_whole_file(report_path, document, error))
    host::msg("Could not write report file %s: %s\n", report_path.c_str(), error.message().c_str());
}

}  // namespace brenk
