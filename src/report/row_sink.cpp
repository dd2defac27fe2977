#include "report/row_sink.hpp"

#include <utility>

namespace brenk {

RowSink::RowSink(Drain drain, std::size_t bound) : drain_(std::move(drain)), bound_(bound) {
  // Room for the bound and the row that passes it, so that the text never
  // grows through copies.
  text_.reserve(bound + bound / 8);
}

void RowSink::append_whole(std::string_view piece) {
  if (!drain_) {
    text_ += piece;
    return;
  }
  flush();
  drain_(piece);
}

void RowSink::hand_on() {
  drain_(text_);
  text_.clear();
}

}  // namespace brenk
