#include "report/event_table.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/address_sums.hpp"
#include "report/address_names.hpp"
#include "report/ordered_pieces.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

namespace {

// The name cell of an event row is the same for every hit in a function: it
// is written once per function and copied from then on.
class NameCells {
 public:
  explicit NameCells(AddressNames& names) : names_(names) {}

  // The cell of `address`, which `names` is asked for when it does not know it.
  std::string_view of(ea_t address) { return cell(names_.function_of(address)); }
  // Writes the cell of every function `names` knows; known() may then be
  // asked from several threads at once.
  void write_all() {
    if (names_.functions() > 0) cell(static_cast<std::uint32_t>(names_.functions() - 1));
  }
  // The cell of an address `names` knows; it only reads.
  std::string_view known(ea_t address) const { return cells_[names_.known_function(address)]; }

 private:
  std::string_view cell(std::uint32_t function) {
    while (cells_.size() <= function) {
      cells_.emplace_back();
      write_cell(cells_.back(), names_.name(static_cast<std::uint32_t>(cells_.size() - 1)),
                 "left", "");
    }
    return cells_[function];
  }

  AddressNames& names_;
  std::vector<std::string> cells_;
};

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

// Appends to `out` the rows of the hits from `from` up to `to`, the first
// numbered `number`, calling end_row() after each; name_of(address) gives a
// row's name cell.
template <class NameOf, class EndRow>
void write_rows(std::string& out, HitLog::const_iterator from, HitLog::const_iterator to,
                std::uint32_t number, const EventRowMarkup& markup, NameOf name_of,
                EndRow end_row) {
  HitTimeFormatter clock;
  // A row is put together here and appended whole: millions of rows, each of
  // a few short pieces. A row whose function name does not fit is appended
  // in two.
  char row[1024];
  const std::size_t fixed = markup.opening[0].size() + 10 + markup.between.size() +
                            HitTimeFormatter::kMaxSize + markup.before_address.size() +
                            kMaxAddressSize + markup.closing.size();
  for (auto it = from; it != to; ++it) {
    const HitEvent e = *it;
    char* p = put(row, markup.opening[number % 2 ? 0 : 1]);
    p = std::to_chars(p, p + 10, number).ptr;
    p = put(p, markup.between);
    p = clock.write(p, e.hit_time);
    p = put(p, markup.before_address);
    p = write_address(p, e.address);
    p = put(p, markup.closing);
    const std::string_view name = name_of(e.address);
    if (fixed + name.size() <= sizeof row) {
      p = put(p, name);
      out.append(row, p);
    } else {
      out.append(row, p);
      out += name;
    }
    ++number;
    end_row();
  }
}

// Rows are made a piece of this many hits at a time when several threads
// make them: about a megabyte of text.
constexpr std::size_t kPieceHits = 4096;

// A piece of the log whose rows one thread makes.
struct RowPiece {
  HitLog::const_iterator from, to;
  std::uint32_t first_number;
};

}  // namespace

void write_event_log_rows(RowSink& sink, const HitLog& log, AddressNames& names) {
  const EventRowMarkup markup;
  NameCells name_cells(names);
  const unsigned threads = row_threads();
  if (threads < 2 || log.size() <= 2 * kPieceHits) {
    write_rows(
        sink.text(), log.begin(), log.end(), 1, markup,
        [&](ea_t address) { return name_cells.of(address); }, [&] { sink.end_row(); });
    return;
  }
  // Every function's name cell first, here; then the rows are made a piece
  // at a time on other threads, and written in order by this one as they
  // come.
  name_cells.write_all();
  HitLog::const_iterator cursor = log.begin();
  std::uint32_t number = 1;
  make_in_order<RowPiece>(
      threads, 2 * threads,
      [&]() -> std::optional<RowPiece> {
        if (cursor == log.end()) return std::nullopt;
        RowPiece piece{cursor, cursor, number};
        for (std::size_t n = 0; n < kPieceHits && piece.to != log.end(); ++n) ++piece.to;
        cursor = piece.to;
        number += static_cast<std::uint32_t>(piece.to.index() - piece.from.index());
        return piece;
      },
      [&](const RowPiece& piece, std::string& text) {
        write_rows(
            text, piece.from, piece.to, piece.first_number, markup,
            [&](ea_t address) { return name_cells.known(address); }, [] {});
      },
      [&](std::string_view text) { sink.append_whole(text); });
}

std::string event_log_rows(const HitLog& log) {
  std::vector<ea_t> addresses;
  for (const AddressSum& sum : sum_by_address(log, 1)) addresses.push_back(sum.address);
  AddressNames names(addresses);
  RowSink sink;
  write_event_log_rows(sink, log, names);
  return std::move(sink.text());
}

}  // namespace brenk
