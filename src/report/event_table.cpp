#include "report/event_table.hpp"

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "analysis/address_sums.hpp"
#include "report/address_names.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

namespace {

// The parts of an event row that are the same in every row, as the markup
// writers make them: the row and number cell openings, the text between the
// number and the time and between the time and the address, and a cell's
// closing.
struct EventRowMarkup {
  std::string opening[2];      // for odd and even row numbers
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

EventRows::EventRows(const HitLog& log, const AddressNames& names) : log_(log), names_(names) {
  // The name cell of an event row is the same for every hit in a function:
  // it is written once per function and copied from then on.
  cells_.resize(names.functions());
  for (std::uint32_t f = 0; f < cells_.size(); ++f) write_cell(cells_[f], names.name(f), "left", "");
}

bool EventRows::next_piece(RowPiece& piece) const {
  if (piece.to == log_.size()) return false;
  piece.from = piece.to;
  piece.hits_from = piece.from == 0 ? log_.begin() : piece.hits_to;
  piece.hits_to = piece.hits_from;
  for (std::size_t n = 0; n < kPieceRows && piece.hits_to != log_.end(); ++n) ++piece.hits_to;
  piece.to = piece.hits_to.index();
  return true;
}

void EventRows::write(const RowPiece& piece, std::string& out) const {
  static const EventRowMarkup markup;
  HitTimeFormatter clock;
  // A row is put together here and appended whole: millions of rows, each of
  // a few short pieces. A row whose function name does not fit is appended
  // in two.
  char row[1024];
  const std::size_t fixed = markup.opening[0].size() + 10 + markup.between.size() +
                            HitTimeFormatter::kMaxSize + markup.before_address.size() +
                            kMaxAddressSize + markup.closing.size();
  auto number = static_cast<std::uint32_t>(piece.from + 1);
  for (auto it = piece.hits_from; it != piece.hits_to; ++it) {
    const HitEvent e = *it;
    char* p = put(row, markup.opening[number % 2 ? 0 : 1]);
    p = std::to_chars(p, p + 10, number).ptr;
    p = put(p, markup.between);
    p = clock.write(p, e.hit_time);
    p = put(p, markup.before_address);
    p = write_address(p, e.address);
    p = put(p, markup.closing);
    const std::string_view name = cells_[names_.known_function(e.address)];
    if (fixed + name.size() <= sizeof row) {
      p = put(p, name);
      out.append(row, p);
    } else {
      out.append(row, p);
      out += name;
    }
    ++number;
  }
}

std::string event_log_rows(const HitLog& log) {
  std::vector<ea_t> addresses;
  for (const AddressSum& sum : sum_by_address(log, 1)) addresses.push_back(sum.address);
  const AddressNames names(addresses);
  return all_rows(EventRows(log, names));
}

}  // namespace brenk
