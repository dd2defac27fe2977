// The line table of real programs read through libdw, against binutils'
// reading of the same DWARF: addr2line for the place of every instruction
// (the innermost inlined function's name included), objdump's decoded line
// rows for the lines of a range.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "dwarf/source_lines.hpp"
#include "elf/build_id.hpp"
#include "objdump_listing.hpp"
#include "run_host.hpp"

namespace brenk {
namespace {

using testing::run_program;
using testing::TempDir;

// Reduces both sides to the last path component, so that differences in how a directory is written
// do not count.
std::string basename(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Gives no 0x prefix and no leading zeros; addr2line reads its arguments as hexadecimal without
// the prefix.
std::string hex(ea_t ea) {
  std::ostringstream s;
  s << std::hex << ea;
  return s.str();
}

// addr2line's innermost answer for an address: nullopt where it knows no line.
struct Expected {
  std::optional<std::pair<std::string, int>> place;  // file basename and line
  std::string function;
  // Above 1 when the address lies in inlined code: the innermost function comes first, then the
  // functions it was inlined into.
  std::size_t chain = 0;  // functions listed, inlined ones included
};

// Asks for all addresses in one run and parses the answer line by line. The -a option prints each
// address ahead of its answer, which starts a new entry; after it, function lines and place lines
// alternate, one pair for each level of inlining.
std::map<ea_t, Expected> addr2line(const std::string& program, const std::vector<ea_t>& eas,
                                   bool demangle) {
  std::vector<std::string> argv{BRENK_ADDR2LINE, "-a", "-i", "-f", "-e", program};
  if (demangle) argv.push_back("-C");
  for (ea_t ea : eas) argv.push_back(hex(ea));
  const auto result = run_program(argv);
  EXPECT_EQ(result.status, 0) << result.err;
  std::map<ea_t, Expected> out;
  std::istringstream in(result.out);
  std::string line;
  // The first group is greedy, so colons within the path stay in it. The line "/src/a.c:12
  // (discriminator 3)" gives "/src/a.c" and 12.
  const std::regex place("^(.*):([0-9]+|\\?)( \\(discriminator [0-9]+\\))?$");
  Expected* current = nullptr;
  bool function_line = true;
  while (std::getline(in, line)) {
    if (line.starts_with("0x")) {
      current = &out[static_cast<ea_t>(std::stoul(line, nullptr, 16))];
      function_line = true;
    } else if (current && function_line) {
      if (current->chain++ == 0) current->function = line;
      function_line = false;
    } else if (current) {
      std::smatch m;
      // The chain is 1 only while the innermost function's place is read, so the places of its
      // callers are passed over. An unknown file or line leaves the place empty.
      if (current->chain == 1 && std::regex_match(line, m, place) && m[1] != "??" && m[2] != "?")
        current->place.emplace(basename(m[1]), std::stoi(m[2]));
      function_line = true;
    }
  }
  return out;
}

struct Symbol {
  ea_t start, size;
  std::string name;
};

// The sized functions of the program's symbol table.
std::vector<Symbol> functions(const std::string& program) {
  const auto result = run_program({BRENK_NM, "-S", "--defined-only", program});
  std::vector<Symbol> out;
  std::istringstream in(result.out);
  std::string line;
  // Symbols without a size lack the second column and do not match. The letters select local,
  // global and weak functions.
  const std::regex sized("^([0-9a-f]+) ([0-9a-f]+) [tTW] (.*)$");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, sized))
      out.push_back({static_cast<ea_t>(std::stoul(m[1], nullptr, 16)),
                     static_cast<ea_t>(std::stoul(m[2], nullptr, 16)), m[3]});
  }
  return out;
}

TEST(SourceLines, EveryInstructionsPlaceIsAddr2lines) {
  struct Case {
    const char* program;
    bool cpp;           // names compared with addr2line -C's, which carry scope and parameters
    bool has_inlining;  // some instruction lies in an inlined function
  };
  const Case cases[] = {
      {BRENK_EXAMPLE_C, false, false},
      {BRENK_EXAMPLE_CPP, true, false},
      {BRENK_DWARF_INLINED, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const SourceLines lines = SourceLines::load(c.program, "");
    ASSERT_FALSE(lines.empty());
    std::vector<ea_t> eas;
    for (const auto& insn : test::objdump_listing(c.program, ".text")) eas.push_back(insn.ea);
    ASSERT_GT(eas.size(), 50u);
    const auto expected = addr2line(c.program, eas, c.cpp);
    // Addresses are map keys, so a repeated address or a missing answer would show here as a
    // smaller count.
    ASSERT_EQ(expected.size(), eas.size());
    std::size_t placed = 0, inlined = 0;
    for (const auto& [ea, want] : expected) {
      SCOPED_TRACE(hex(ea));
      const auto got = lines.at(ea);
      ASSERT_EQ(got.has_value(), want.place.has_value());
      if (!got) continue;
      ++placed;
      EXPECT_EQ(std::make_pair(basename(got->file), got->line), *want.place);
      EXPECT_TRUE(std::filesystem::path(got->file).is_absolute()) << got->file;
      if (c.cpp) {
        EXPECT_NE(want.function.find(got->function), std::string::npos) << got->function;
      } else {
        EXPECT_EQ(got->function, want.function);
      }
      if (want.chain > 1) ++inlined;
    }
    // If neither side found any line, the loop would pass without comparing a place; this makes
    // sure that enough were compared.
    EXPECT_GT(placed, 20u);
    if (c.has_inlining) {
      EXPECT_GT(inlined, 0u);
    }
  }
}

// Uses the unstripped program's own answers as the reference. It first loads files that offer no
// line data, then creates a debug file and asks for it with a wrong id and with the right one. The
// order matters: the first loads need the debug folder to be still empty.
TEST(SourceLines, StrippedProgramsUseTheDebugFileOfTheirBuildId) {
  const SourceLines own = SourceLines::load(BRENK_EXAMPLE_C, "");
  const auto fns = functions(BRENK_EXAMPLE_C);
  const auto main_fn = std::find_if(fns.begin(), fns.end(), [](auto& f) { return f.name == "main"; });
  ASSERT_NE(main_fn, fns.end());

  TempDir dir;
  const std::string not_elf = (dir.path() / "text").string();
  testing::write_file(not_elf, "no program here\n");
  for (const char* path : {BRENK_EXAMPLE_C_STRIPPED, not_elf.c_str(), "/nonexistent/program"}) {
    SCOPED_TRACE(path);
    const SourceLines none = SourceLines::load(path, "", dir.path().string());
    EXPECT_TRUE(none.empty());
    // An object without line data must still answer queries, with no place and no lines.
    EXPECT_FALSE(none.at(main_fn->start));
    EXPECT_TRUE(none.lines_in(main_fn->start, main_fn->start + main_fn->size).empty());
  }

  const std::string id = read_build_id(BRENK_EXAMPLE_C_STRIPPED);
  ASSERT_GE(id.size(), 2u);
  std::string digits;
  // hex drops leading zeros, so a byte below 16 needs its own: 10 must become "0a", or all later
  // digits would shift.
  for (unsigned char byte : id) digits += (byte < 16 ? "0" : "") + hex(byte);
  // The first byte names the folder and the rest name the file: the bytes ab cd ef lead to
  // .build-id/ab/cdef.debug.
  const auto debug_file = dir.path() / ".build-id" / digits.substr(0, 2) / (digits.substr(2) + ".debug");
  std::filesystem::create_directories(debug_file.parent_path());
  const auto objcopy = run_program(
      {BRENK_OBJCOPY, "--only-keep-debug", BRENK_EXAMPLE_C, debug_file.string()});
  ASSERT_EQ(objcopy.status, 0) << objcopy.err;

  std::string other_id = id;
  // Changing the last byte keeps the folder but names a file that is not there. The debug file for
  // the real id exists by now, so an empty result shows that the id passed in decides.
  other_id.back() ^= 1;
  EXPECT_TRUE(SourceLines::load(BRENK_EXAMPLE_C_STRIPPED, other_id, dir.path().string()).empty());

  const SourceLines separate = SourceLines::load(BRENK_EXAMPLE_C_STRIPPED, id, dir.path().string());
  ASSERT_FALSE(separate.empty());
  for (const Symbol& f : fns) {
    SCOPED_TRACE(f.name);
    // The middle of a function need not be the start of an instruction or of a line row, so this
    // also looks up addresses inside a row.
    for (ea_t ea : {f.start, f.start + f.size / 2}) {
      const auto want = own.at(ea), got = separate.at(ea);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!got) continue;
      EXPECT_EQ(got->file, want->file);
      EXPECT_EQ(got->line, want->line);
      EXPECT_EQ(got->function, want->function);
    }
    EXPECT_EQ(separate.lines_in(f.start, f.start + f.size), own.lines_in(f.start, f.start + f.size));
  }
  // The loop only shows that both readings agree; this ties one of them to a known name.
  EXPECT_EQ(separate.at(main_fn->start)->function, "main");
}

// One row of objdump's decoded line table.
struct Row {
  ea_t ea;
  std::string file;  // basename
  int line;
  bool gap;  // the end of a sequence, or line 0: no line from here on
};

// The rows of every unit, by address; at one address a gap comes before the
// rows that start there.
std::vector<Row> decoded_lines(const std::string& program) {
  const auto result = run_program({BRENK_OBJDUMP, "--dwarf=decodedline", program});
  std::vector<Row> out;
  std::istringstream in(result.out);
  std::string line;
  // Takes the file, the line or "-", and the address, and ignores what follows. Headings have no
  // such columns and are skipped.
  const std::regex row("^(\\S+) +([0-9]+|-) +0x([0-9a-f]+)\\b.*$");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row))
      out.push_back({static_cast<ea_t>(std::stoul(m[3], nullptr, 16)), basename(m[1]),
                     m[2] == "-" ? 0 : std::stoi(m[2]), m[2] == "-" || m[2] == "0"});
  }
  // The sort is stable so that rows of one kind at the same address keep the table's order. With
  // gaps first, the last row at an address is one that starts there, if there is one, and not the
  // end of the sequence before it.
  std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
    return a.ea < b.ea || (a.ea == b.ea && a.gap && !b.gap);
  });
  return out;
}

// Works out the expected answer from objdump's rows: the distinct pairs of file and line, in order
// of first appearance, from the row that covers the start up to the end, which is excluded.
TEST(SourceLines, LinesOfARangeAreTheLineTableRowsInIt) {
  for (const char* program : {BRENK_EXAMPLE_C, BRENK_DWARF_INLINED}) {
    SCOPED_TRACE(program);
    const SourceLines lines = SourceLines::load(program, "");
    const auto rows = decoded_lines(program);
    ASSERT_GT(rows.size(), 20u);
    std::size_t with_lines = 0;
    for (const Symbol& f : functions(program)) {
      // The whole function, then from one byte in (the row covering that
      // byte starts before it), then its second half.
      for (ea_t start : {f.start, f.start + 1, f.start + f.size / 2}) {
        const ea_t end = f.start + f.size;
        SCOPED_TRACE(f.name + " from " + hex(start));
        std::vector<std::pair<std::string, int>> want;
        // A gap adds nothing, even when it is the row that covers the start.
        auto add = [&](const Row& r) {
          std::pair<std::string, int> p{r.file, r.line};
          if (!r.gap && std::find(want.begin(), want.end(), p) == want.end()) want.push_back(p);
        };
        auto first = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.ea >= start; });
        // When no row begins exactly at the start, the one before it covers that address. With
        // rows at 0x10 and 0x18 and a start of 0x11, first is the row at 0x18 and the one at 0x10
        // is added. With a start of 0x18 the earlier row has ended and stays out.
        if (first != rows.begin() && (first == rows.end() || first->ea > start)) add(*std::prev(first));
        for (auto it = first; it != rows.end() && it->ea < end; ++it) add(*it);

        std::vector<std::pair<std::string, int>> got;
        for (const auto& [file, line] : lines.lines_in(start, end)) got.emplace_back(basename(file), line);
        EXPECT_EQ(got, want);
        // Counts ranges, not functions, so one function can add up to three.
        if (!got.empty()) ++with_lines;
      }
    }
    EXPECT_GT(with_lines, 3u);
  }
}

}  // namespace
}  // namespace brenk
