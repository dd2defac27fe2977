// The report: the template with its placeholders replaced, written as results.html.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/hit_log.hpp"
#include "analysis/ranked_list.hpp"
#include "report/report_document.hpp"
#include "report/table_ranking.hpp"

namespace brenk {

// Reads "template.htm" from the plug-in folder, replaces the 17 placeholders in
// their fixed order and writes "results.html" beside it. Ranks both lists in
// place on the way. Prints its progress and any failure in the message window.
// `hit_addresses` holds every address of the log, once each.
void generate_report(const HitLog& log, const std::vector<ea_t>& hit_addresses,
                     RankedList& blocks, RankedList& functions);

// The rows that go at one mark of a report's document.
struct ReportTable {
  enum class Kind { functions, blocks, events };
  Kind kind;
  TableRanking ranking;  // the function or block rows; empty for the hit log
};

// A report whose placeholders are all replaced, before it is written: the
// document, whose mark k stands for the rows of tables[k]. Only a table whose
// placeholder occurs has a mark.
struct FilledReport {
  ReportDocument document;
  std::vector<ReportTable> tables;
};

// Replaces the 17 placeholders of `template_text` in their fixed order. Every
// table pass ranks its list in place, whether or not its placeholder occurs:
// later tables inherit the tie order of earlier ones.
FilledReport fill_report(std::string template_text, const HitLog& log, RankedList& blocks,
                         RankedList& functions);

// Writes `report` as the whole content of the file at `path`, through a
// temporary file beside it; the rows are made as they go out, in pieces.
// `log` is the log whose rows the report holds, `hit_addresses` every address
// of it, once each. False when it fails, with the operating system's reason
// in `error`.
bool write_report(const std::string& path, const FilledReport& report, const HitLog& log,
                  const std::vector<ea_t>& hit_addresses, std::error_code& error);

// Replaces every occurrence of `placeholder` in `document`, left to right and
// without overlap; inserted text is not searched again by the same pass. An
// empty placeholder changes nothing.
void replace_all(std::string& document, const std::string& placeholder, const std::string& value);

// The plug-in folder: the host's plug-in directory followed by "/brenk".
std::string plugin_folder();

}  // namespace brenk
