#include "report/event_table.hpp"

#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/address_table.hpp"
#include "host/host.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

namespace {

// The name cell of an event row is the same for every hit in a function: it
// is written once per function and copied from then on. The host is asked
// for the function record once per address and for its name once per
// function; the database does not change while a report is made. A log has
// millions of hits over many thousand addresses, so what each row looks up
// is small: the table from an address to its function's cell holds 8 bytes
// an address, and the cells one per function.
class NameCells {
 public:
  NameCells() {
    // A hit outside every function shows an empty name.
    cells_.emplace_back();
    write_cell(cells_.back(), "", "left", "");
  }

  std::string_view of(ea_t address) {
    bool added = false;
    std::uint32_t& cell = cell_of_address_.at(address, added);
    if (added) {
      const func_t* f = host::get_func(address);
      cell = f ? cell_of_function(*f) : 0;
    }
    return cells_[cell];
  }

 private:
  std::uint32_t cell_of_function(const func_t& f) {
    auto [known, added] = cell_of_function_.try_emplace(f.start_ea, 0);
    if (added) {
      std::string cell;
      write_cell(cell, names_.of(f), "left", "");
      cells_.push_back(std::move(cell));
      known->second = static_cast<std::uint32_t>(cells_.size() - 1);
    }
    return known->second;
  }

  AddressTable<std::uint32_t> cell_of_address_;
  std::unordered_map<ea_t, std::uint32_t> cell_of_function_;
  std::vector<std::string> cells_;
  FunctionNames names_;
};

// The parts of an event row that are the same in every row, as the markup
// writers make them: the row and number cell openings, the text between the
// number and the time and between the time and the address, and a cell's
// closing.
struct EventRowMarkup {
  std::string opening[2];  // for odd and even row numbers
  std::string between;         // after the number, before the time
  std::string before_address;  // after the time
  std::string_view closing = kCellClosing;

  EventRowMarkup() {
    const std::string centred = cell_opening("center");
    opening[0] = std::string(row_opening(1)) + centred;
    opening[1] = std::string(row_opening(2)) + centred;
    between = std::string(kCellClosing) + centred;
    // The address cell opens as write_address_cell opens it: centred.
    before_address = between;
  }
};

char* put(char* to, std::string_view text) {
  std::memcpy(to, text.data(), text.size());
  return to + text.size();
}

}  // namespace

void write_event_log_rows(RowSink& sink, const HitLog& log) {
  std::string& out = sink.text();
  const EventRowMarkup markup;
  HitTimeFormatter clock;
  NameCells name_cells;
  // A row is put together here and appended whole: millions of rows, each of
  // a few short pieces. A row whose function name does not fit is appended
  // in two.
  char row[1024];
  const std::size_t fixed = markup.opening[0].size() + 10 + markup.between.size() +
                            HitTimeFormatter::kMaxSize + markup.before_address.size() +
                            kMaxAddressSize + markup.closing.size();
  std::uint32_t number = 1;
  for (const HitEvent& e : log) {
    char* p = put(row, markup.opening[number % 2 ? 0 : 1]);
    p = std::to_chars(p, p + 10, number).ptr;
    p = put(p, markup.between);
    p = clock.write(p, e.hit_time);
    p = put(p, markup.before_address);
    p = write_address(p, e.address);
    p = put(p, markup.closing);
    const std::string_view name = name_cells.of(e.address);
    if (fixed + name.size() <= sizeof row) {
      p = put(p, name);
      out.append(row, p);
    } else {
      out.append(row, p);
      out += name;
    }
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
