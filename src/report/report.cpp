#include "report/report.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "host/file_names.hpp"
#include "host/host.hpp"
#include "report/address_names.hpp"
#include "report/block_table.hpp"
#include "report/event_table.hpp"
#include "report/file_replacement.hpp"
#include "report/function_table.hpp"
#include "report/ordered_pieces.hpp"
#include "report/table_rows.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"
#include "report/whole_file.hpp"

namespace brenk {

std::string plugin_folder() { return std::string(host::plugins_directory()) + "/brenk"; }

namespace {

// Counts the entries with at least one hit: hits of 3, 0 and 1 give 2.
std::uint32_t count_hit(const RankedList& list) {
  std::uint32_t n = 0;
  for (const ProfileStats* s : list)
    if (s->hits != 0) ++n;
  return n;
}

// The document, its text and its tables' rows in order, to `file`. Every
// table is made ready first, here: the host is asked on this thread only.
// Then the document goes out a piece at a time, its texts and its tables'
// rows alike, made on several threads and written here in order as they
// come, so that the tables overlap each other and the writing.
void write_document(FileReplacement& file, const FilledReport& report, const HitLog& log,
                    const std::vector<ea_t>& hit_addresses) {
  std::optional<AddressNames> names;
  if (!report.tables.empty()) names.emplace(hit_addresses);
  // The event log is made ready last: it writes the name cell of every
  // function the names know by then.
  std::vector<std::unique_ptr<TableRows>> tables(report.tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const ReportTable& table = report.tables[i];
    if (table.kind == ReportTable::Kind::functions)
      tables[i] = std::make_unique<FunctionRows>(table.ranking, *names);
    else if (table.kind == ReportTable::Kind::blocks)
      tables[i] = std::make_unique<BlockRows>(table.ranking, *names);
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (report.tables[i].kind == ReportTable::Kind::events)
      tables[i] = std::make_unique<EventRows>(log, *names);
  }

  // A piece of the document: a text, or a piece of a table's rows.
  struct Job {
    std::string_view text;
    const TableRows* rows = nullptr;
    RowPiece piece;
  };
  // The document's parts in order, each a text or a whole table.
  std::vector<Job> parts;
  report.document.write([&](std::string_view text) { parts.push_back({text, nullptr, {}}); },
                        [&](std::size_t mark) { parts.push_back({{}, tables[mark].get(), {}}); });

  std::size_t next_part = 0;
  RowPiece piece;
  std::atomic<bool> failed = false;
  const unsigned threads = row_threads();
  make_in_order<Job>(
      threads, 2 * threads,
      [&]() -> std::optional<Job> {
        while (next_part < parts.size() && !failed) {
          const Job& part = parts[next_part];
          if (!part.rows) return parts[next_part++];
          if (part.rows->next_piece(piece)) return Job{{}, part.rows, piece};
          ++next_part;
          piece = RowPiece{};
        }
        return std::nullopt;
      },
      [](const Job& job, std::string& text) {
        if (job.rows)
          job.rows->write(job.piece, text);
        else
          text += job.text;
      },
      [&](std::string_view text) {
        file.write(text);
        if (!file.ok()) failed = true;
      });
}

}  // namespace

void replace_all(std::string& document, const std::string& placeholder, const std::string& value) {
  ReportDocument replaced(std::move(document));
  replaced.replace_with_text(placeholder, value);
  // A moved-from string has unspecified content, so it is emptied before the pieces are appended.
  document.clear();
  // Only text was replaced, so there are no marks and the second callback has nothing to do.
  replaced.write([&document](std::string_view text) { document += text; }, [](std::size_t) {});
}

FilledReport fill_report(std::string template_text, const HitLog& log, RankedList& blocks,
                         RankedList& functions) {
  FilledReport report{ReportDocument(std::move(template_text)), {}};
  ReportDocument& document = report.document;

  const auto function_count = static_cast<std::uint32_t>(host::get_func_qty());
  const std::uint32_t hit_functions = count_hit(functions);
  const std::uint32_t not_hit_functions = function_count - hit_functions;
  // The host's breakpoint count serves as the number of blocks, so the run's breakpoints must
  // still be set here. With 200 set and 50 hit, 150 are reported as not hit; the subtraction is
  // unsigned and relies on the total being the larger.
  const std::uint32_t block_count = host::get_bpt_qty();
  const std::uint32_t hit_blocks = count_hit(blocks);
  const std::uint32_t not_hit_blocks = block_count - hit_blocks;

  // The closing percent sign keeps similar names apart: %NUMBER_OF_HIT_FUNCTIONS% does not occur
  // inside %NUMBER_OF_HIT_FUNCTIONS_PERCENTAGE%.
  const std::pair<const char*, std::string> text_passes[] = {
      {"%FILENAME%", html_escape(host::input_file_path())},
      {"%NUMBER_OF_FUNCTIONS%", format_unsigned(function_count)},
      {"%NUMBER_OF_HIT_FUNCTIONS%", format_unsigned(hit_functions)},
      {"%NUMBER_OF_HIT_FUNCTIONS_PERCENTAGE%", format_percentage(hit_functions, function_count)},
      {"%NUMBER_OF_NOT_HIT_FUNCTIONS%", format_unsigned(not_hit_functions)},
      {"%NUMBER_OF_NOT_HIT_FUNCTIONS_PERCENTAGE%",
       format_percentage(not_hit_functions, function_count)},
      {"%NUMBER_OF_BLOCKS%", format_unsigned(block_count)},
      {"%NUMBER_OF_HIT_BLOCKS%", format_unsigned(hit_blocks)},
      {"%NUMBER_OF_HIT_BLOCKS_PERCENTAGE%", format_percentage(hit_blocks, block_count)},
      {"%NUMBER_OF_NOT_HIT_BLOCKS%", format_unsigned(not_hit_blocks)},
      {"%NUMBER_OF_NOT_HIT_BLOCKS_PERCENTAGE%", format_percentage(not_hit_blocks, block_count)},
  };
  for (const auto& [placeholder, value] : text_passes)
    document.replace_with_text(placeholder, value);

  // A table with rows leaves a mark where its placeholder was; one without
  // rows is the empty text, which may join the text on either side into a
  // placeholder for a later pass.
  const auto rows_pass = [&](const char* placeholder, bool has_rows, ReportTable::Kind kind,
                             const RankedList* ranked) {
    if (!has_rows) {
      document.replace_with_text(placeholder, "");
      return;
    }
    // The mark is the index the table is about to get: with two tables stored, it is 2. When the
    // template lacks the placeholder nothing is stored, and the next table uses that number.
    if (document.replace_with_rows(placeholder, report.tables.size()) == 0) return;
    // The ranking is taken now because the next pass sorts the same list again; reading the list
    // later would give every table the last order.
    report.tables.push_back({kind, ranked ? take_ranking(*ranked) : TableRanking{}});
  };
  const std::pair<const char*, Ordering> function_passes[] = {
      {"%FUNCTIONS_BY_HITS%", by_hits},
      {"%FUNCTIONS_BY_TIME%", by_time},
      {"%FUNCTIONS_BY_AVERAGE_TIME%", by_average_time},
  };
  for (const auto& [placeholder, ordering] : function_passes) {
    rank_list(functions, ordering);
    rows_pass(placeholder, hit_functions != 0, ReportTable::Kind::functions, &functions);
  }
  const std::pair<const char*, Ordering> block_passes[] = {
      {"%BLOCKS_BY_HITS%", by_hits},
      {"%BLOCKS_BY_TIME%", by_time},
  };
  for (const auto& [placeholder, ordering] : block_passes) {
    rank_list(blocks, ordering);
    rows_pass(placeholder, hit_blocks != 0, ReportTable::Kind::blocks, &blocks);
  }
  // Events need no ranking: their rows come straight from the log, in its own order.
  rows_pass("%ALL_EVENTS%", !log.empty(), ReportTable::Kind::events, nullptr);
  return report;
}

bool write_report(const std::string& path, const FilledReport& report, const HitLog& log,
                  const std::vector<ea_t>& hit_addresses, std::error_code& error) {
  FileReplacement file(path);
  // Rows that could not be written are not made.
  if (file.ok()) write_document(file, report, log, hit_addresses);
  if (file.commit()) return true;
  error = file.error();
  return false;
}

void generate_report(const HitLog& log, const std::vector<ea_t>& hit_addresses,
                     RankedList& blocks, RankedList& functions) {
  host::msg("Generating the output file...\n");
  const std::string folder = plugin_folder();
  const std::string template_path = folder + "/template.htm";
  const std::string report_path = folder + "/" + "results.html";

  std::string template_text;
  if (!read_whole_file(template_path, template_text)) {
    host::msg("Could not read template file\n");
    return;
  }
  const FilledReport report = fill_report(std::move(template_text), log, blocks, functions);
  std::error_code error;
  if (!write_report(report_path, report, log, hit_addresses, error))
    host::msg("Could not write report file %s: %s\n", report_path.c_str(), error.message().c_str());
}

}  // namespace brenk
