// Small hand-assembled programs whose every instruction is known: the flow
// decoding, the heads and the references are checked exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "elf/elf_database.hpp"
#include "test_elf_writer.hpp"

namespace brenk {
namespace {

using test::TestElf;

std::vector<ea_t> crefs_from(const Database& db, ea_t ea) {
  auto refs = db.crefs_from(ea);
  return {refs.begin(), refs.end()};
}

struct Head {
  ea_t ea;
  flags_t flags;
  bool operator==(const Head&) const = default;
};

std::vector<Head> heads(const Database& db, ea_t start, ea_t end) {
  std::vector<Head> out;
  for (ea_t ea = db.next_head(start - 1, end); ea != BADADDR; ea = db.next_head(ea, end))
    out.push_back({ea, db.flags(ea)});
  return out;
}

// i386, not position-independent:
//   f:      a switch through a table of absolute addresses, then a call to g;
//           followed by bytes no path reaches
//   g:      call h; ret
//   h:      inc eax; ret, without a symbol: a function because g calls it
//   (entry) call f; hlt, without a symbol
TEST(HandBuiltProgram, I386FlowTableAndEntry) {
  constexpr ea_t f = 0x8049000, g = 0x8049030, h = 0x8049036, entry = 0x8049040, table = 0x804A000;
  std::vector<std::uint8_t> text(0x48, 0x90);
  const std::vector<std::uint8_t> f_code = {
      0x55,                                      // 00 push ebp
      0x89, 0xE5,                                // 01 mov ebp, esp
      0x83, 0xF8, 0x02,                          // 03 cmp eax, 2
      0x77, 0x0F,                                // 06 ja 17
      0xFF, 0x24, 0x85, 0x00, 0xA0, 0x04, 0x08,  // 08 jmp [eax*4 + table]
      0x40,                                      // 0f inc eax          (case 0)
      0xEB, 0x05,                                // 10 jmp 17
      0x48,                                      // 12 dec eax          (case 1)
      0xEB, 0x02,                                // 13 jmp 17
      0x31, 0xC0,                                // 15 xor eax, eax     (case 2)
      0xE8, 0x14, 0x00, 0x00, 0x00,              // 17 call g
      0x5D,                                      // 1c pop ebp
      0xC3,                                      // 1d ret
      0xE8, 0xFF, 0xFF,                          // 1e unreached: a linear sweep would read a call
  };
  std::copy(f_code.begin(), f_code.end(), text.begin());
  const std::vector<std::uint8_t> g_code = {0xE8, 0x01, 0x00, 0x00, 0x00, 0xC3, 0x40, 0xC3};
  std::copy(g_code.begin(), g_code.end(), text.begin() + (g - f));
  const std::vector<std::uint8_t> entry_code = {0xE8, 0xBB, 0xFF, 0xFF, 0xFF, 0xF4};  // call f; hlt
  std::copy(entry_code.begin(), entry_code.end(), text.begin() + (entry - f));
  const std::vector<std::uint8_t> cases = {0x0F, 0x90, 0x04, 0x08, 0x12, 0x90,
                                           0x04, 0x08, 0x15, 0x90, 0x04, 0x08};

  TestElf elf;
  elf.bits = 32;
  elf.machine = 3;  // EM_386
  elf.entry = entry;
  elf.sections = {{".text", f, text, true}, {".rodata", table, cases, false}};
  elf.symbols = {{"f", f, 0x21}, {"g", g, 6}};
  test::ScratchDir dir;
  test::write_test_elf(dir / "i386", elf);
  ElfProgram program = load_elf_program(dir / "i386");
  const Database& db = program.db;

  EXPECT_EQ(program.bits, 32);
  EXPECT_FALSE(program.pie);
  EXPECT_EQ(program.entry, entry);
  EXPECT_EQ(db.root_filename, "i386");
  ASSERT_EQ(db.function_count(), 4u);
  EXPECT_EQ(*db.function_name(f), "f");
  EXPECT_EQ(*db.function_name(g), "g");
  EXPECT_EQ(*db.function_name(h), "sub_8049036");
  EXPECT_EQ(db.function_containing(h)->end_ea, entry);
  EXPECT_EQ(*db.function_name(entry), "_start");
  EXPECT_EQ(db.function_containing(entry)->end_ea, f + text.size());

  constexpr flags_t code = FF_CODE, data = FF_DATA, start = FF_CODE | FF_FUNC;
  const std::vector<Head> expected_f = {
      {f, start},       {f + 0x01, code}, {f + 0x03, code}, {f + 0x06, code}, {f + 0x08, code},
      {f + 0x0F, code}, {f + 0x10, code}, {f + 0x12, code}, {f + 0x13, code}, {f + 0x15, code},
      {f + 0x17, code}, {f + 0x1C, code}, {f + 0x1D, code}, {f + 0x1E, data},
  };
  EXPECT_EQ(heads(db, f, f + 0x21), expected_f);
  EXPECT_EQ(db.next_head(f + 0x1E, BADADDR), g) << "the unreached bytes are one data head";
  EXPECT_EQ(
      heads(db, g, entry),
      (std::vector<Head>{{g, start}, {g + 5, code}, {h, start}, {h + 1, code}, {h + 2, data}}));

  struct Refs {
    ea_t from;
    std::vector<ea_t> to;
  };
  const Refs expected_refs[] = {
      {f + 0x03, {f + 0x06}},                      // flow
      {f + 0x06, {f + 0x08, f + 0x17}},            // flow, then the branch
      {f + 0x08, {f + 0x0F, f + 0x12, f + 0x15}},  // the table, no flow
      {f + 0x10, {f + 0x17}},                      // jmp: no flow
      {f + 0x17, {f + 0x1C, g}},                   // call: flow and callee
      {f + 0x1D, {}},                              // ret
      {g, {g + 5, h}},
      {entry, {entry + 5, f}},
      {entry + 5, {}},  // hlt
  };
  for (const Refs& r : expected_refs) EXPECT_EQ(crefs_from(db, r.from), r.to) << std::hex << r.from;
}

// x86-64: `hot` jumps into the middle of `cold`, past a ret that ends cold's
// own flow (as a function's hot part jumps into its cold part): the jump is
// another way into cold, and decodes what it reaches.
TEST(HandBuiltProgram, JumpIntoAnotherFunctionIsAnEntry) {
  constexpr ea_t hot = 0x401000, cold = 0x401010;
  std::vector<std::uint8_t> text(0x13, 0xCC);
  const std::vector<std::uint8_t> hot_code = {0x31, 0xC0, 0xE9, 0x0A,
                                              0x00, 0x00, 0x00};   // xor; jmp cold+1
  const std::vector<std::uint8_t> cold_code = {0xC3, 0x90, 0xC3};  // ret; nop; ret
  std::copy(hot_code.begin(), hot_code.end(), text.begin());
  std::copy(cold_code.begin(), cold_code.end(), text.begin() + (cold - hot));

  TestElf elf;
  elf.entry = hot;
  elf.sections = {{".text", hot, text, true}};
  elf.symbols = {{"hot", hot, hot_code.size()}, {"cold", cold, cold_code.size()}};
  test::ScratchDir dir;
  test::write_test_elf(dir / "hot_cold", elf);
  const Database db = load_elf_program(dir / "hot_cold").db;

  EXPECT_EQ(
      heads(db, cold, cold + 3),
      (std::vector<Head>{{cold, FF_CODE | FF_FUNC}, {cold + 1, FF_CODE}, {cold + 2, FF_CODE}}));
  EXPECT_EQ(crefs_from(db, hot + 2), std::vector<ea_t>{cold + 1});
  EXPECT_EQ(crefs_from(db, cold + 1), std::vector<ea_t>{cold + 2});
  EXPECT_EQ(crefs_from(db, cold), std::vector<ea_t>{});
}

}  // namespace
}  // namespace brenk
