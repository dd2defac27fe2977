/*
 * Keeps the document as text pieces with one mark between each two neighbours, so there is always
 * one piece more than there are marks. Both kinds of pass search piece by piece and build their
 * result aside before moving it in. A text pass leaves the marks alone, while a row pass rebuilds
 * both lists, since each occurrence splits its piece.
 */
#include "report/report_document.hpp"

#include <utility>

namespace brenk {

ReportDocument::ReportDocument(std::string text) { texts_.push_back(std::move(text)); }

void ReportDocument::replace_with_text(std::string_view placeholder, std::string_view value) {
  if (placeholder.empty()) return;
  for (std::string& text : texts_) {
    std::size_t found = text.find(placeholder);
    if (found == std::string::npos) continue;
    std::string replaced;
    replaced.reserve(text.size());
    std::size_t from = 0;
    for (; found != std::string::npos; found = text.find(placeholder, from)) {
      replaced.append(text, from, found - from);
      replaced += value;
      from = found + placeholder.size();
    }
    replaced.append(text, from, std::string::npos);
    text = std::move(replaced);
  }
}

std::size_t ReportDocument::replace_with_rows(std::string_view placeholder, std::size_t rows) {
  if (placeholder.empty()) return 0;
  std::vector<std::string> texts;
  std::vector<std::size_t> marks;
  std::size_t replaced = 0;
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    std::string& text = texts_[i];
    std::size_t from = 0;
    for (std::size_t found = text.find(placeholder); found != std::string::npos;
         found = text.find(placeholder, from)) {
      texts.emplace_back(text, from, found - from);
      marks.push_back(rows);
      from = found + placeholder.size();
      ++replaced;
    }
    // The placeholder is not empty, so from is 0 only when nothing was found. Otherwise the tail
    // is kept even if empty, as the new mark needs a text after it.
    texts.push_back(from == 0 ? std::move(text) : text.substr(from));
    if (i < marks_.size()) marks.push_back(marks_[i]);
  }
  texts_ = std::move(texts);
  marks_ = std::move(marks);
  return replaced;
}

std::size_t ReportDocument::text_size() const {
  std::size_t size = 0;
  for (const std::string& text : texts_) size += text.size();
  return size;
}

}  // namespace brenk
