// The report's document while its placeholders are replaced: the template's
// text with the short values put in, cut where table rows go.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenk {

// The document of one report, pass after pass, without its table rows.
//
// A pass that puts text in replaces every occurrence of its placeholder in
// the document, left to right and without overlap, and does not search the
// text it has just put in; later passes search it, and may find a placeholder
// that an inserted value completes with the text beside it.
//
// A pass that puts table rows in takes each occurrence out and leaves a mark
// there instead: the rows are written only when the document is written out,
// so that a table of millions of rows is never held whole. Later passes then
// search the text on either side of a mark, each side on its own. That is
// exactly what searching the rows in place would give, for rows that hold no
// placeholder and that begin and end with characters no placeholder holds
// (markup begins with '<' and ends with '>'): no occurrence can lie inside
// them or reach across them. Rows that would be empty are no such rows: the
// caller puts them in as the empty text.
class ReportDocument {
 public:
  explicit ReportDocument(std::string text);

  // Replaces every occurrence of `placeholder` by `value`. An empty
  // placeholder changes nothing.
  void replace_with_text(std::string_view placeholder, std::string_view value);
  // Replaces every occurrence of `placeholder` by a mark that the rows
  // numbered `rows` go there; answers how many it replaced. An empty
  // placeholder changes nothing.
  std::size_t replace_with_rows(std::string_view placeholder, std::size_t rows);

  // Hands over the document in order: `text(std::string_view)` for each piece
  // of text, `rows(std::size_t)` for each mark. Empty pieces are left out.
  template <class TextFn, class RowsFn>
  void write(TextFn&& text, RowsFn&& rows) const {
    for (std::size_t i = 0; i < marks_.size(); ++i) {
      if (!texts_[i].empty()) text(std::string_view(texts_[i]));
      rows(marks_[i]);
    }
    if (!texts_.back().empty()) text(std::string_view(texts_.back()));
  }

  // The number of bytes of text, marks not counted.
  std::size_t text_size() const;

 private:
  // texts_[0], marks_[0], texts_[1], ..., marks_[n-1], texts_[n].
  std::vector<std::string> texts_;
  std::vector<std::size_t> marks_;
};

}  // namespace brenk
