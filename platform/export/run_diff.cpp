/*
 * Compares two profiles as text. A summary line comes first; then functions and blocks each go
 * through the same two steps: matched_rows merges the two address-ordered lists into sorted
 * DiffRows, and write_table prints them in aligned columns. What differs between functions and
 * blocks sits in the two fill lambdas, which copy a pair of items into a row. Addresses are
 * compared as they stand, so code that moved between the runs shows as two separate rows.
 */
#include "export/run_diff.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace brenk {

namespace {

// One function or block as the two runs saw it.
struct DiffRow {
  ea_t address = 0;
  std::string name;
  std::uint64_t hits_before = 0;
  std::uint64_t hits_after = 0;
  std::uint64_t time_before = 0;
  std::uint64_t time_after = 0;
};

// The counts are unsigned, so the smaller is taken from the larger: 7 - 10 would wrap to a huge
// number.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

std::string change(std::uint64_t before, std::uint64_t after) {
  if (before == after) return "0";
  return (after > before ? "+" : "-") + std::to_string(distance(before, after));
}

std::string hex(ea_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(address));
  return text;
}

std::size_t hit_blocks(const RunProfile& profile) {
  return static_cast<std::size_t>(std::count_if(profile.blocks.begin(), profile.blocks.end(),
                                                [](const BlockProfile& b) { return b.hits > 0; }));
}

std::string block_name(const RunProfile& profile, const BlockProfile& block) {
  // no_function is the largest size_t, so this one test catches it too.
  if (block.function >= profile.functions.size()) return "-";
  const FunctionProfile& f = profile.functions[block.function];
  if (block.start == f.start) return f.name;
  char offset[16];
  // A block 16 bytes into its function f reads "f+0x10".
  std::snprintf(offset, sizeof offset, "+%#x", static_cast<unsigned>(block.start - f.start));
  return f.name + offset;
}

// Walks two lists in ascending address together: one row per address in
// either, kept when either run hit it.
template <typename Item, typename Fill>
std::vector<DiffRow> matched_rows(const std::vector<Item>& before, const std::vector<Item>& after,
                                  Fill fill) {
  // Both lists must ascend by start, without repeats, or equal addresses would not meet. The fill
  // gets a null pointer for the side that lacks the address, but never two.
  std::vector<DiffRow> rows;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < before.size() || j < after.size()) {
    const Item* b = nullptr;
    const Item* a = nullptr;
    // The end of a list is tested before its element is read. When neither branch is taken both
    // lists have an element left and the starts are equal, so both advance.
    if (j == after.size() || (i < before.size() && before[i].start < after[j].start)) {
      b = &before[i++];
    } else if (i == before.size() || after[j].start < before[i].start) {
      a = &after[j++];
    } else {
      b = &before[i++];
      a = &after[j++];
    }
    DiffRow row;
    fill(row, b, a);
    if (row.hits_before || row.hits_after || row.time_before || row.time_after) {
      rows.push_back(std::move(row));
    }
  }
  // Ranks by absolute change, not by ratio: 5 to 9 hits (4) comes before 100 to 101 (1). Equal hit
  // changes fall back to the time change, and the stable sort leaves full ties in address order.
  std::stable_sort(rows.begin(), rows.end(), [](const DiffRow& x, const DiffRow& y) {
    const std::uint64_t hx = distance(x.hits_before, x.hits_after);
    const std::uint64_t hy = distance(y.hits_before, y.hits_after);
    if (hx != hy) return hx > hy;
    return distance(x.time_before, x.time_after) > distance(y.time_before, y.time_after);
  });
  return rows;
}

std::string flag(const DiffRow& row) {
  // A row kept for its time alone has no hits on either side and gets no mark.
  if (row.hits_before > 0 && row.hits_after == 0) return "  (only before)";
  if (row.hits_after > 0 && row.hits_before == 0) return "  (only after)";
  return "";
}

void write_table(const char* title, const std::vector<DiffRow>& rows, std::ostream& out) {
  constexpr std::size_t columns = 7;
  const std::array<std::string, columns> headers = {
      "address", "hits before", "hits after", "change", "time before", "time after", "change"};
  std::vector<std::array<std::string, columns>> cells;
  cells.reserve(rows.size());
  for (const DiffRow& r : rows) {
    cells.push_back({hex(r.address), std::to_string(r.hits_before), std::to_string(r.hits_after),
                     change(r.hits_before, r.hits_after), std::to_string(r.time_before),
                     std::to_string(r.time_after), change(r.time_before, r.time_after)});
  }
  // The widths are the longest text of each column, header included, so the padding computed in
  // put_line cannot go below zero.
  std::array<std::size_t, columns> width{};
  for (std::size_t c = 0; c < columns; ++c) {
    width[c] = headers[c].size();
    for (const auto& line : cells) width[c] = std::max(width[c], line[c].size());
  }
  const auto put_line = [&](const std::array<std::string, columns>& line, const std::string& tail) {
    for (std::size_t c = 0; c < columns; ++c) {
      // The address reads from the left, the figures from the right.
      const std::string pad(width[c] - line[c].size(), ' ');
      out << (c == 0 ? line[c] + pad : "  " + pad + line[c]);
    }
    out << "  " << tail << '\n';
  };

  out << '\n' << title << " (" << rows.size() << " hit in either run; times in µs):\n";
  put_line(headers, "name");
  // The cells were built in the order of the rows, so k names the same item in both. Names go
  // last, unpadded, as their length would widen the whole table.
  for (std::size_t k = 0; k < rows.size(); ++k) put_line(cells[k], rows[k].name + flag(rows[k]));
}

std::string summary(const RunProfile& profile) {
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f%%", hit_block_percent(profile));
  return profile.program.path + ", " + std::to_string(profile.hits) + " hits, " +
         std::to_string(hit_blocks(profile)) + " of " + std::to_string(profile.blocks.size()) +
         " blocks hit (" + percent + ")";
}

}  // namespace

double hit_block_percent(const RunProfile& profile) {
  if (profile.blocks.empty()) return 100.0;
  // Converted before dividing, as integers would drop the fraction: 3 of 8 blocks gives 37.5.
  return 100.0 * static_cast<double>(hit_blocks(profile)) /
         static_cast<double>(profile.blocks.size());
}

void write_run_diff(const RunProfile& before, const RunProfile& after, std::ostream& out) {
  out << "before: " << summary(before) << "; after: " << summary(after) << '\n';

  const auto fill_function = [](DiffRow& row, const FunctionProfile* b, const FunctionProfile* a) {
    // At least one side is set; the later run's name wins when both are.
    const FunctionProfile& any = a ? *a : *b;
    row.address = any.start;
    row.name = any.name;
    if (b) {
      // The hits of all its blocks, not the calls: a function entered once that loops more still
      // shows a change.
      row.hits_before = b->block_hits;
      row.time_before = b->time_us;
    }
    if (a) {
      row.hits_after = a->block_hits;
      row.time_after = a->time_us;
    }
  };
  const auto functions = matched_rows(before.functions, after.functions, fill_function);
  write_table("functions, by the hits of their blocks", functions, out);

  const auto fill_block = [&](DiffRow& row, const BlockProfile* b, const BlockProfile* a) {
    row.address = a ? a->start : b->start;
    // A block's function index holds only for its own run's profile, so each block is named from
    // the profile it came from.
    row.name = a ? block_name(after, *a) : block_name(before, *b);
    if (b) {
      row.hits_before = b->hits;
      row.time_before = b->time_us;
    }
    if (a) {
      row.hits_after = a->hits;
      row.time_after = a->time_us;
    }
  };
  const auto blocks = matched_rows(before.blocks, after.blocks, fill_block);
  write_table("blocks", blocks, out);
}

}  // namespace brenk
