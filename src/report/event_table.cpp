#include "report/event_table.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

namespace {

// The address and name cells of an event row are the same for every hit of
// an address: they are written once per address and copied from then on.
// The host is asked for the function record once per address and for its
// name once per function; the database does not change while a report is made.
// The cells lie one after another in one string, found through an
// open-addressing table: a log has millions of hits, and each row's lookup
// should touch as little memory as it can.
class AddressCells {
 public:
  std::string_view of(ea_t address) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    Slot& slot = find(slots_, address);
    if (slot.size == 0) {
      const std::size_t at = text_.size();
      write_address_cell(text_, address);
      // A hit outside every function shows an empty name.
      const func_t* f = host::get_func(address);
      write_cell(text_, f ? std::string_view(names_.of(*f)) : std::string_view(), "left", "");
      slot = Slot{address, text_.size() - at, at};
      ++count_;
    }
    return std::string_view(text_).substr(slot.at, slot.size);
  }

 private:
  struct Slot {
    ea_t address = 0;
    std::size_t size = 0;  // 0: a free slot; cells are never empty
    std::size_t at = 0;    // where the cells begin in text_
  };

  // The slot of `address`, or the free slot where it belongs.
  static Slot& find(std::vector<Slot>& slots, ea_t address) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = (address * std::size_t{0x9E3779B97F4A7C15u}) >> 20 & mask;
    while (slots[i].size != 0 && slots[i].address != address) i = (i + 1) & mask;
    return slots[i];
  }

  void grow() {
    std::vector<Slot> bigger(slots_.empty() ? 1024 : 2 * slots_.size());
    for (const Slot& s : slots_)
      if (s.size != 0) find(bigger, s.address) = s;
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t count_ = 0;
  std::string text_;
  FunctionNames names_;
};

}  // namespace

void write_event_log_rows(RowSink& sink, const HitLog& log) {
  std::string& out = sink.text();
  HitTimeFormatter clock;
  std::string time_text;
  AddressCells address_cells;
  std::uint32_t number = 1;
  for (const HitEvent& e : log) {
    write_row_start(out, number);
    write_cell(out, format_unsigned(number), "center", "");
    time_text.clear();
    clock.append(time_text, e.hit_time);
    write_cell(out, time_text, "center", "");
    out += address_cells.of(e.address);
    ++number;
    sink.end_row();
  }
}

std::string event_log_rows(const HitLog& log) {
  RowSink sink;
  write_event_log_rows(sink, log);
  return std::move(sink.text());
}

}  // namespace brenk
