// The report's document, pass after pass, against the whole text with every
// pass's value put in at once.
#include "report/report_document.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brenk {
namespace {

// Every occurrence of `placeholder` in `text` replaced by `value`, left to
// right, without overlap, the inserted text not searched again.
std::string replaced(const std::string& text, const std::string& placeholder,
                     const std::string& value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, from)) {
    out += text.substr(from, at - from) + value;
    from = at + placeholder.size();
  }
  return out + text.substr(from);
}

// The document written out, with the rows of mark k as `rows[k]`.
std::string written(const ReportDocument& document, const std::vector<std::string>& rows) {
  std::string out;
  document.write([&out](std::string_view text) { out += text; },
                 [&out, &rows](std::size_t mark) { out += rows.at(mark); });
  return out;
}

const char* const kPlaceholders[] = {"%FILENAME%", "%NUMBER_OF_BLOCKS%", "%FUNCTIONS_BY_HITS%",
                                     "%BLOCKS_BY_TIME%", "%ALL_EVENTS%"};

// Pieces of templates and of inserted texts: whole placeholders, parts of
// them that join into one, lone percent signs, markup and plain text.
const char* const kPieces[] = {"%FILENAME%", "%NUMBER_OF_BLOCKS%", "%FUNCTIONS_BY_HITS%",
                               "%BLOCKS_BY_TIME%", "%ALL_EVENTS%", "%", "%%", "FILENAME",
                               "NUMBER_OF_", "BLOCKS%", "%BLOCKS_BY_", "TIME", "FUNCTIONS_BY_",
                               "HITS%", "%ALL_", "EVENTS%", "ALL_EVENTS", "<td>", "x", "\r\n", ""};

std::string random_text(std::mt19937& random, int most_pieces) {
  std::string text;
  const int pieces = std::uniform_int_distribution<int>(0, most_pieces)(random);
  for (int i = 0; i < pieces; ++i) text += kPieces[random() % std::size(kPieces)];
  return text;
}

// Random templates through the passes of a report in order, each pass putting
// in either text (possibly empty, possibly completing a placeholder) or rows
// (markup with a percent sign inside, as the tables' rows have). The document
// must give what replacing in the whole text gives.
TEST(ReportDocument, GivesWhatReplacingInTheWholeTextGives) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 5000; ++round) {
    const std::string start = random_text(random, 12);
    SCOPED_TRACE(start);
    std::string whole = start;
    ReportDocument document(start);
    std::vector<std::string> rows;
    for (const char* placeholder : kPlaceholders) {
      if (random() % 2) {
        const std::string value = random_text(random, 3);
        whole = replaced(whole, placeholder, value);
        document.replace_with_text(placeholder, value);
      } else {
        const std::string value = "<tr><td>" + std::to_string(rows.size()) + " %</td></tr>";
        whole = replaced(whole, placeholder, value);
        const std::size_t marks = document.replace_with_rows(placeholder, rows.size());
        rows.push_back(value);
        EXPECT_EQ(marks > 0, whole.find(value) != std::string::npos);
      }
    }
    ASSERT_EQ(written(document, rows), whole);
  }
}

TEST(ReportDocument, EmptyPlaceholderChangesNothing) {
  ReportDocument document("a%%b");
  document.replace_with_text("", "x");
  EXPECT_EQ(document.replace_with_rows("", 0), 0u);
  EXPECT_EQ(written(document, {}), "a%%b");
  EXPECT_EQ(document.text_size(), 4u);
}

}  // namespace
}  // namespace brenk
