// The sources of function starts beyond symbols and call-frame entries, on
// small hand-built programs: each finds what it should, switched off it finds
// nothing, and what its comment says can go wrong is not taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "elf/elf_database.hpp"
#include "test_elf_writer.hpp"

namespace brenk {
namespace {

using test::TestElf;
using S = FunctionSource;
using Bytes = std::vector<std::uint8_t>;

// The sections lie 0x1000 apart, so the 0x40 bytes of code a case gets cannot reach the data.
constexpr ea_t text = 0x401000, data = 0x402000;
constexpr ea_t text32 = 0x8049000, data32 = 0x804A000;
constexpr std::uint32_t relative = 8;  // R_X86_64_RELATIVE and R_386_RELATIVE

// The pieces of code the cases are made of.
const Bytes entry_code = {0x31, 0xC0, 0xF4};              // xor eax, eax; hlt
// Three bytes long, which is why the symbols that cover it have size 3. The same bytes also decode
// in 32-bit code, so the i386 case can reuse them.
const Bytes frame = {0x55, 0x5D, 0xC3};                   // push rbp; pop rbp; ret
const Bytes endbr_ret = {0xF3, 0x0F, 0x1E, 0xFA, 0xC3};   // endbr64; ret
const Bytes endbr_junk = {0xF3, 0x0F, 0x1E, 0xFA, 0x06};  // endbr64; (no instruction)
// In 32-bit code 0x06 is a valid push, so this and endbr_junk only serve cases with 64 bits.
const Bytes junk = {0x06, 0x06, 0x06};                    // no instruction in 64-bit code
// Placed at 0x10 it ends at 0x12, exactly where the next function of its case begins, so decoding
// falls through into that function.
const Bytes runs_on = {0x31, 0xC0};                       // xor eax, eax, and no end
// The displacement is -17, counted from 0x401012, the end of the jump. The target is the second
// byte of the entry's xor, so it lies inside an instruction. The bytes only mean this when placed
// at offset 0x10.
const Bytes jump_into_entry = {0xEB, 0xEF};               // jmp 0x401001 from 0x401010
// Placed at 0x10, the call ends at 0x15 and adds 0x0B, which gives 0x20. With the three nops the
// piece fills 0x10 to 0x18, right up to the next function.
const Bytes call_20_then_padding = {0xE8, 0x0B, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90};

// The displacement counts from the end of the five-byte call and is stored low byte first: from
// text to text + 0x10 it is 0x0B. Unsigned wrap-around makes backward calls work as well. The hlt
// ends the caller's flow, so it does not run on into the filler.
Bytes call_to(ea_t from, ea_t to) {  // call rel32; hlt
  const std::uint32_t rel = to - (from + 5);
  return {0xE8,
          static_cast<std::uint8_t>(rel),
          static_cast<std::uint8_t>(rel >> 8),
          static_cast<std::uint8_t>(rel >> 16),
          static_cast<std::uint8_t>(rel >> 24),
          0xF4};
}

// The offset plus the number of bytes must stay within 0x40, since the copy into the code does not
// check it. Where pieces overlap, the later one wins.
struct Piece {
  std::uint32_t offset;  // from the start of the code
  Bytes bytes;
};

// The offset is relative to the code's base address, so 64-bit and 32-bit cases are written alike.
struct Start {
  std::uint32_t offset;
  FunctionSource source;
  bool operator==(const Start&) const = default;
};

void PrintTo(const Start& s, std::ostream* os) {
  *os << "+0x" << std::hex << s.offset << " " << source_name(s.source);
}

// The cases fill this by position, so a new field belongs at the end with a default, as bits has;
// elsewhere it would shift the values of the existing cases.
struct Case {
  const char* what;
  std::vector<Piece> code;  // the rest of 0x40 bytes is int3 filler
  std::vector<TestElf::Symbol> symbols;
  std::vector<TestElf::Relocation> relocations;  // slots in the data section
  Bytes data_bytes;                              // the data section's bytes (16 zeros by default)
  // Empty braces keep the defaults, under which the gap search runs too.
  FunctionStartOptions options;
  std::vector<Start> expected;
  int bits = 64;
};

// Clears the five switches, then sets the one the member pointer selects; null leaves them all
// off. The entry point and sized symbols have no switch here and still give starts. A new switch
// has to join this chain, or it would keep its default in cases meant to isolate another source.
FunctionStartOptions only(bool FunctionStartOptions::*on) {
  FunctionStartOptions o;
  o.unsized_symbols = o.call_targets = o.code_pointers = o.endbr = o.gaps = false;
  if (on) o.*on = true;
  return o;
}

// Code after padding that ends in a ret also looks like a plausible gap, so the gap search is
// turned off to show that the endbr source finds the start by itself.
FunctionStartOptions all_but_gaps() {
  FunctionStartOptions o;
  o.gaps = false;
  return o;
}

// Writes the case as an ELF file, loads it with the case's options and returns each function start
// with the source that gave it.
std::vector<Start> starts(const Case& c) {
  const ea_t base = c.bits == 64 ? text : text32;
  Bytes code(0x40, 0xCC);
  for (const Piece& p : c.code) std::copy(p.bytes.begin(), p.bytes.end(), code.begin() + p.offset);
  TestElf elf;
  elf.bits = c.bits;
  // The ELF machine numbers for x86-64 and i386; they have to agree with bits.
  elf.machine = c.bits == 64 ? 62 : 3;
  // The entry is the first byte of the code, so every expected list begins with an entry_point at
  // offset 0.
  elf.entry = base;
  // Sixteen bytes hold two 64-bit slots, enough for the case that relocates both data and data +
  // 8.
  Bytes data_bytes = c.data_bytes.empty() ? Bytes(16, 0) : c.data_bytes;
  elf.sections = {{".text", base, code, true},
                  {".data", c.bits == 64 ? data : data32, data_bytes, false}};
  elf.symbols = c.symbols;
  elf.relocations = c.relocations;
  test::ScratchDir dir;
  test::write_test_elf(dir / "program", elf);
  const ElfProgram program = load_elf_program(dir / "program", c.options);
  std::vector<Start> out;
  for (const auto& [ea, source] : program.function_sources) out.push_back({ea - base, source});
  return out;
}

TEST(FunctionSources, EachFindsItsStartsAndOnlyThose) {
  using O = FunctionStartOptions;
  // Most sources come with a twin case that has them switched off. The two jumps from 0x10 differ
  // only in their target: EB 0E goes to 0x12 + 0x0E = 0x20, the start of f, and counts as a tail
  // call; EB 10 goes to 0x22, a real instruction of f but not its first, and is refused. In the
  // i386 case the data bytes read low byte first as 0x08049010, which is text32 + 0x10. In the
  // last case the call alone makes 0x20 a start, although the bytes there are no code.
  const Case cases[] = {
      // Symbols of size zero.
      {"a symbol of size zero starts a function",
       {{0, entry_code}, {0x10, frame}},
       {{"helper", text + 0x10, 0}},
       {},
       {},
       only(&O::unsized_symbols),
       {{0, S::entry_point}, {0x10, S::unsized_symbol}}},
      {"switched off, it does not",
       {{0, entry_code}, {0x10, frame}},
       {{"helper", text + 0x10, 0}},
       {},
       {},
       only(nullptr),
       {{0, S::entry_point}}},
      {"one inside a function with a size is a label, no start",
       {{0, entry_code}, {0x10, frame}},
       {{"f", text + 0x10, 3}, {"label", text + 0x11, 0}},
       {},
       {},
       {},
       {{0, S::entry_point}, {0x10, S::symbol}}},

      // Calls into the unreached rest of a function of unknown end.
      {"a call target after the entry point's flow starts a function",
       {{0, call_to(text, text + 0x10)}, {0x10, frame}},
       {},
       {},
       {},
       only(&O::call_targets),
       {{0, S::entry_point}, {0x10, S::call_target}}},
      {"switched off, it is one more entry of the entry point's function",
       {{0, call_to(text, text + 0x10)}, {0x10, frame}},
       {},
       {},
       {},
       only(nullptr),
       {{0, S::entry_point}}},
      {"a function called from elsewhere, that another one's flow ran into after padding, "
       "starts there",
       {{0, {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xE8, 0x16, 0x00, 0x00, 0x00, 0xF4}},  // call f; call g
        {0x10,
         {0xE8, 0x1B, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
          0x90}},  // f: call h, then nops into g
        {0x20, {0xC3}},
        {0x30, {0xC3}}},
       {},
       {},
       {},
       only(&O::call_targets),
       {{0, S::entry_point},
        {0x10, S::call_target},
        {0x20, S::call_target},
        {0x30, S::call_target}}},
      {"a call of the next instruction (which reads its own address) is no start",
       {{0, {0xE8, 0x00, 0x00, 0x00, 0x00, 0xF4}}},  // call the next instruction; hlt
       {},
       {},
       {},
       {},
       {{0, S::entry_point}}},

      // Code pointers stored by relocations.
      {"a relative relocation's target starts a function",
       {{0, entry_code}, {0x10, frame}},
       {},
       {{data, relative, text + 0x10}},
       {},
       only(&O::code_pointers),
       {{0, S::entry_point}, {0x10, S::code_pointer}}},
      {"switched off, it does not",
       {{0, entry_code}, {0x10, frame}},
       {},
       {{data, relative, text + 0x10}},
       {},
       only(nullptr),
       {{0, S::entry_point}}},
      {"one into the middle of a function is no start",
       {{0, entry_code}, {0x10, frame}},
       {{"f", text + 0x10, 3}},
       {{data, relative, text + 0x11}, {data + 8, relative, text + 2}},
       {},
       only(&O::code_pointers),
       {{0, S::entry_point}, {0x10, S::symbol}}},
      {"one to bytes that are no code is no start",
       {{0, entry_code}, {0x10, junk}},
       {},
       {{data, relative, text + 0x10}},
       {},
       only(&O::code_pointers),
       {{0, S::entry_point}}},
      {"i386: the slot holds the addend",
       {{0, entry_code}, {0x10, frame}},
       {},
       {{data32, relative, 0}},
       {0x10, 0x90, 0x04, 0x08},
       only(&O::code_pointers),
       {{0, S::entry_point}, {0x10, S::code_pointer}},
       32},

      // endbr after padding.
      {"endbr after padding starts a function",
       {{0, entry_code}, {0x10, endbr_ret}},
       {},
       {},
       {},
       all_but_gaps(),
       {{0, S::entry_point}, {0x10, S::endbr}}},
      {"switched off, it does not",
       {{0, entry_code}, {0x10, endbr_ret}},
       {},
       {},
       {},
       only(nullptr),
       {{0, S::entry_point}}},
      {"endbr bytes followed by no code are no start",
       {{0, entry_code}, {0x10, endbr_junk}},
       {},
       {},
       {},
       {},
       {{0, S::entry_point}}},

      // The start of a gap that decodes to a plausible end.
      {"a gap that decodes to a ret starts a function",
       {{0, entry_code}, {0x10, frame}},
       {},
       {},
       {},
       {},
       {{0, S::entry_point}, {0x10, S::gap}}},
      {"switched off, it does not",
       {{0, entry_code}, {0x10, frame}},
       {},
       {},
       {},
       only(nullptr),
       {{0, S::entry_point}}},
      {"a gap of bytes that are no code is no start",
       {{0, entry_code}, {0x10, junk}},
       {},
       {},
       {},
       {},
       {{0, S::entry_point}}},
      {"a gap whose flow runs into the next function is no start",
       {{0, entry_code}, {0x10, runs_on}, {0x12, frame}},
       {{"g", text + 0x12, 3}},
       {},
       {},
       {},
       {{0, S::entry_point}, {0x12, S::symbol}}},
      {"a gap that jumps into another instruction is no start",
       {{0, entry_code}, {0x10, jump_into_entry}},
       {},
       {},
       {},
       {},
       {{0, S::entry_point}}},
      {"a gap that jumps to another function's start (a tail call) starts a function",
       {{0, entry_code}, {0x10, {0xEB, 0x0E}}, {0x20, {0x31, 0xC0, 0x31, 0xC0, 0xC3}}},
       {{"f", text + 0x20, 5}},
       {},
       {},
       {},
       {{0, S::entry_point}, {0x10, S::gap}, {0x20, S::symbol}}},
      {"a gap that jumps into the middle of another function (a switch case) is no start",
       {{0, entry_code}, {0x10, {0xEB, 0x10}}, {0x20, {0x31, 0xC0, 0x31, 0xC0, 0xC3}}},
       {{"f", text + 0x20, 5}},
       {},
       {},
       {},
       {{0, S::entry_point}, {0x20, S::symbol}}},
      {"a call, then padding up to the next function, is a plausible end",
       {{0, entry_code}, {0x10, call_20_then_padding}, {0x18, frame}, {0x20, junk}},
       {{"g", text + 0x18, 3}},
       {},
       {},
       {},
       {{0, S::entry_point}, {0x10, S::gap}, {0x18, S::symbol}, {0x20, S::call_target}}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure.
  for (const Case& c : cases) EXPECT_EQ(starts(c), c.expected) << c.what;
}

// A symbol of size zero names its function, which ends where the next starts.
TEST(FunctionSources, UnsizedSymbolNamesAFunctionUpToTheNext) {
  // Three slots of 16 bytes: the entry, helper and next, each followed by int3 filler.
  Bytes code(0x30, 0xCC);
  std::copy(entry_code.begin(), entry_code.end(), code.begin());
  std::copy(frame.begin(), frame.end(), code.begin() + 0x10);
  std::copy(frame.begin(), frame.end(), code.begin() + 0x20);
  TestElf elf;
  elf.entry = text;
  elf.sections = {{".text", text, code, true}};
  // Only "next" has a size; the end of "helper" must come from the layout.
  elf.symbols = {{"helper", text + 0x10, 0}, {"next", text + 0x20, 3}};
  test::ScratchDir dir;
  test::write_test_elf(dir / "program", elf);
  const Database db = load_elf_program(dir / "program").db;
  // Stops the test here on failure, since the lines below dereference what these lookups return.
  ASSERT_NE(db.function_containing(text + 0x10), nullptr);
  EXPECT_EQ(*db.function_name(text + 0x10), "helper");
  // The end is the start of "next" at 0x20, not 0x13 where the ret ends, so the filler counts as
  // part of helper.
  EXPECT_EQ(db.function_containing(text + 0x10)->end_ea, text + 0x20);
}

}  // namespace
}  // namespace brenk
