// Where a table's rows are written: one text, handed on in pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brenk {

// Rows are appended to text(); after each row the writer calls end_row(),
// which hands the text on and empties it once it has grown past a bound, so
// that a table of millions of rows is never held whole and the same memory
// takes every piece. Without anybody to hand it to, the text keeps
// everything.
class RowSink {
 public:
  using Drain = std::function<void(std::string_view)>;

  // Keeps every row.
  RowSink() = default;
  // Hands the text to `drain` whenever it holds `bound` bytes or more.
  RowSink(Drain drain, std::size_t bound);

  std::string& text() { return text_; }
  void end_row() {
    if (drain_ && text_.size() >= bound_) hand_on();
  }
  // Appends a long text made elsewhere: handed on as it is, after what the
  // text holds, where there is somebody to hand it to.
  void append_whole(std::string_view piece);
  // Hands on what is left.
  void flush() {
    if (drain_ && !text_.empty()) hand_on();
  }

 private:
  void hand_on();

  Drain drain_;
  std::size_t bound_ = 0;
  std::string text_;
};

}  // namespace brenk
