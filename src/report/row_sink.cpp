#include "report/row_sink.hpp"

#include <utility>

namespace brenk {

RowSink::RowSink(Drain drain, std::size_t bound) : drain_(std::move(drain)), bound_(bound) {
  // Room for the bound and the row that passes it, so that the text never
  // grows through copies.
  text_.reserve(bound + bound / 8);
}

void RowSink::hand_on() {
  drain_(text_);
  text_.clear();
}

}  // namespace brenk
