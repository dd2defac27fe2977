#include "dwarf/source_lines.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "common/unique_fd.hpp"
#include "dwarf/function_ranges.hpp"

namespace brenk {

namespace {

// One row of the line table: from `address` on, the code is `file`:`line`,
// up to the next row. A gap row says no line from there on: the end of a
// sequence, or code the compiler gave line 0 (of no line of the source).
struct Row {
  std::uint64_t address;
  std::uint32_t file;
  int line;
  bool gap;
};

// Rows by address; where a gap starts at the address of other rows (one
// sequence ends where the next starts), the gap comes first. Rows at the
// same address keep their table's order, the last one covering the code.
bool row_before(const Row& a, const Row& b) {
  if (a.address != b.address) return a.address < b.address;
  return a.gap && !b.gap;
}

// A program's DWARF, open through libdw, closed with it.
class DwarfFile {
 public:
  explicit DwarfFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_) dwarf_ = dwarf_begin(fd_.get(), DWARF_C_READ);
  }
  DwarfFile(const DwarfFile&) = delete;
  DwarfFile& operator=(const DwarfFile&) = delete;
  ~DwarfFile() {
    if (dwarf_) dwarf_end(dwarf_);
  }
  Dwarf* get() const { return dwarf_; }

 private:
  UniqueFd fd_;
  Dwarf* dwarf_ = nullptr;
};

std::string debug_file_path(const std::string& build_id, const std::string& debug_root) {
  if (build_id.size() < 2) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string path = debug_root + "/.build-id/";
  for (std::size_t i = 0; i < build_id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(build_id[i]);
    path += digits[byte >> 4];
    path += digits[byte & 15];
    if (i == 0) path += '/';
  }
  return path + ".debug";
}

const char* string_attribute(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute attribute;
  return dwarf_formstring(dwarf_attr_integrate(die, name, &attribute));
}

// Tags whose children may hold code: functions, blocks, and the scopes that
// nest them.
bool may_hold_code(int tag) {
  switch (tag) {
    case DW_TAG_subprogram:
    case DW_TAG_inlined_subroutine:
    case DW_TAG_lexical_block:
    case DW_TAG_try_block:
    case DW_TAG_catch_block:
    case DW_TAG_namespace:
    case DW_TAG_module:
    case DW_TAG_class_type:
    case DW_TAG_structure_type:
    case DW_TAG_union_type:
      return true;
    default:
      return false;
  }
}

// What a program's DWARF says of its code, ready for lookups.
struct Table {
  std::vector<std::string> files;
  std::vector<std::string> functions;
  std::vector<Row> rows;  // in row_before order
  FunctionRanges function_ranges;
};

// Reads every compile unit's line table and functions into a table.
class TableReader {
 public:
  explicit TableReader(Table& table) : table_(table) {}

  void read(Dwarf* dwarf) {
    Dwarf_CU* unit = nullptr;
    Dwarf_CU* next = nullptr;
    Dwarf_Half version = 0;
    std::uint8_t type = 0;
    Dwarf_Die unit_die, split_die;
    while (dwarf_get_units(dwarf, unit, &next, &version, &type, &unit_die, &split_die) == 0) {
      unit = next;
      if (type == DW_UT_compile) {
        read_lines(&unit_die);
        read_functions(&unit_die, 0);
      } else if (type == DW_UT_skeleton) {
        read_lines(&unit_die);
        if (dwarf_tag(&split_die) == DW_TAG_compile_unit) read_functions(&split_die, 0);
      }
    }
    std::stable_sort(table_.rows.begin(), table_.rows.end(), row_before);
    table_.function_ranges.finish();
  }

 private:
  void read_lines(Dwarf_Die* unit_die) {
    Dwarf_Lines* lines = nullptr;
    std::size_t count = 0;
    if (dwarf_getsrclines(unit_die, &lines, &count) != 0) return;
    Dwarf_Attribute attribute;
    const char* compile_dir = dwarf_formstring(dwarf_attr(unit_die, DW_AT_comp_dir, &attribute));
    // libdw hands out one string per file of the unit: look each up once.
    std::unordered_map<const char*, std::uint32_t> file_of_name;
    for (std::size_t i = 0; i < count; ++i) {
      Dwarf_Line* line = dwarf_onesrcline(lines, i);
      Dwarf_Addr address = 0;
      int number = 0;
      bool end = false;
      if (!line || dwarf_lineaddr(line, &address) != 0 || dwarf_lineno(line, &number) != 0 ||
          dwarf_lineendsequence(line, &end) != 0)
        continue;
      const char* name = dwarf_linesrc(line, nullptr, nullptr);
      auto [it, fresh] = file_of_name.try_emplace(name, 0);
      if (fresh) it->second = file_index(absolute(name, compile_dir));
      table_.rows.push_back({address, it->second, number, end || number == 0});
    }
  }

  // Adds the code ranges of the functions under `parent`, inlined ones one
  // level deeper than the function they were inlined into.
  void read_functions(Dwarf_Die* parent, unsigned depth) {
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) return;
    do {
      const int tag = dwarf_tag(&child);
      if (!may_hold_code(tag)) continue;
      if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) {
        read_functions(&child, depth);
        continue;
      }
      std::uint32_t name = UINT32_MAX;
      Dwarf_Addr base = 0, lo = 0, hi = 0;
      for (ptrdiff_t at = 0; (at = dwarf_ranges(&child, at, &base, &lo, &hi)) > 0;) {
        if (name == UINT32_MAX) name = function_index(string_attribute(&child, DW_AT_name));
        table_.function_ranges.add(lo, hi, depth, name);
      }
      read_functions(&child, depth + 1);
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  static std::string absolute(const char* name, const char* compile_dir) {
    if (!name) return {};
    if (name[0] == '/' || !compile_dir || !*compile_dir) return name;
    std::string path = compile_dir;
    if (path.back() != '/') path += '/';
    return path + name;
  }

  std::uint32_t file_index(std::string path) {
    auto [it, fresh] = files_.try_emplace(std::move(path), table_.files.size());
    if (fresh) table_.files.push_back(it->first);
    return it->second;
  }

  std::uint32_t function_index(const char* name) {
    auto [it, fresh] = functions_.try_emplace(name ? name : "", table_.functions.size());
    if (fresh) table_.functions.push_back(it->first);
    return it->second;
  }

  Table& table_;
  std::unordered_map<std::string, std::uint32_t> files_, functions_;
};

// The table of the DWARF in the file at `path`; false when it has none.
bool read_table(const std::string& path, Table& table) {
  DwarfFile file(path);
  if (!file.get()) return false;
  TableReader(table).read(file.get());
  return !table.rows.empty();
}

}  // namespace

struct SourceLines::Impl {
  Table table;
};

SourceLines::SourceLines(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SourceLines::SourceLines(SourceLines&&) noexcept = default;
SourceLines& SourceLines::operator=(SourceLines&&) noexcept = default;
SourceLines::~SourceLines() = default;

SourceLines SourceLines::load(const std::string& path, const std::string& build_id,
                              const std::string& debug_root) {
  auto impl = std::make_unique<Impl>();
  if (read_table(path, impl->table)) return SourceLines(std::move(impl));
  impl = std::make_unique<Impl>();
  const std::string debug_file = debug_file_path(build_id, debug_root);
  if (!debug_file.empty() && read_table(debug_file, impl->table)) return SourceLines(std::move(impl));
  return SourceLines(nullptr);
}

bool SourceLines::empty() const { return !impl_; }

std::optional<SourceLines::Place> SourceLines::at(ea_t address) const {
  if (!impl_) return std::nullopt;
  const auto& rows = impl_->table.rows;
  auto after = std::upper_bound(rows.begin(), rows.end(), std::uint64_t{address},
                                [](std::uint64_t a, const Row& row) { return a < row.address; });
  if (after == rows.begin() || std::prev(after)->gap) return std::nullopt;
  const Row& row = *std::prev(after);
  Place place{impl_->table.files[row.file], row.line, {}};
  if (auto function = impl_->table.function_ranges.at(address))
    place.function = impl_->table.functions[*function];
  return place;
}

std::vector<std::pair<std::string, int>> SourceLines::lines_in(ea_t start, ea_t end) const {
  std::vector<std::pair<std::string, int>> out;
  if (!impl_ || start >= end) return out;
  const auto& rows = impl_->table.rows;
  auto first = std::lower_bound(rows.begin(), rows.end(), std::uint64_t{start},
                                [](const Row& row, std::uint64_t a) { return row.address < a; });
  // Where no row starts at `start`, the one before covers it (unless it is a gap).
  auto covering = first;
  if ((first == rows.end() || first->address > start) && first != rows.begin())
    covering = std::prev(first);
  std::unordered_set<std::uint64_t> seen;
  auto take = [&](const Row& row) {
    if (row.gap) return;
    const std::uint64_t key = (std::uint64_t{row.file} << 32) | static_cast<std::uint32_t>(row.line);
    if (seen.insert(key).second) out.emplace_back(impl_->table.files[row.file], row.line);
  };
  if (covering != first) take(*covering);
  for (auto it = first; it != rows.end() && it->address < end; ++it) take(*it);
  return out;
}

}  // namespace brenk
