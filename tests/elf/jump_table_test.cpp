// Switch dispatch in the forms compilers emit, hand-assembled for x86-64:
// the cases are followed only when a bounds check proves the table's size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "elf/elf_database.hpp"
#include "test_elf_writer.hpp"

namespace brenk {
namespace {

constexpr ea_t text = 0x401000, table = 0x402000;
constexpr ea_t cases[] = {text + 0x40, text + 0x48, text + 0x50};
constexpr ea_t fallback = text + 0x60;

// Machine code at a known address, with relative fields computed from it.
class Code {
 public:
  Code& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  // A field of `size` bytes holding `value`.
  Code& field(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  // A displacement to `target` from the end of the field (it ends the instruction).
  Code& rel(ea_t target, int size) { return field(target - (here() + size), size); }
  ea_t here() const { return text + static_cast<ea_t>(bytes.size()); }
  std::vector<std::uint8_t> bytes;
};

// The position-independent table: 32-bit offsets from its start.
std::vector<std::uint8_t> relative_table() {
  Code t;
  for (ea_t c : cases) t.field(c - table, 4);
  return t.bytes;
}
std::vector<std::uint8_t> absolute_table() {
  Code t;
  for (ea_t c : cases) t.field(c, 8);
  return t.bytes;
}

struct Dispatch {
  const char* what;
  std::function<void(Code&)> emit;  // up to and excluding the indirect jump
  std::vector<std::uint8_t> jump;
  std::vector<std::uint8_t> table;
  std::size_t followed;  // how many cases the flow must reach
};

TEST(JumpTable, FollowsBoundedTablesOnly) {
  const std::vector<std::uint8_t> jmp_rax = {0xFF, 0xE0}, jmp_table_rax = {0xFF, 0x24, 0xC5};
  const Dispatch dispatches[] = {
      {"gcc -O1, position-independent",
       [](Code& c) {
         c.raw({0x83, 0xFF, 0x02}).raw({0x77}).rel(fallback, 1);  // cmp edi, 2; ja
         c.raw({0x89, 0xFF});                                     // mov edi, edi
         c.raw({0x48, 0x8D, 0x15}).rel(table, 4);                 // lea rdx, [rip+table]
         c.raw({0x48, 0x63, 0x04, 0xBA});                         // movsxd rax, [rdx+rdi*4]
         c.raw({0x48, 0x01, 0xD0});                               // add rax, rdx
       },
       jmp_rax, relative_table(), 3},
      {"gcc -O0, position-independent",
       [](Code& c) {
         c.raw({0x83, 0xF8, 0x02}).raw({0x77}).rel(fallback, 1);  // cmp eax, 2; ja
         c.raw({0x89, 0xC0});                                     // mov eax, eax
         c.raw({0x48, 0x8D, 0x14, 0x85}).field(0, 4);             // lea rdx, [rax*4]
         c.raw({0x48, 0x8D, 0x05}).rel(table, 4);                 // lea rax, [rip+table]
         c.raw({0x8B, 0x04, 0x02});                               // mov eax, [rdx+rax]
         c.raw({0x48, 0x98});                                     // cdqe
         c.raw({0x48, 0x8D, 0x15}).rel(table, 4);                 // lea rdx, [rip+table]
         c.raw({0x48, 0x01, 0xD0});                               // add rax, rdx
       },
       jmp_rax, relative_table(), 3},
      {"16-bit index widened by movzx",
       [](Code& c) {
         c.raw({0x66, 0x83, 0xF8, 0x02}).raw({0x77}).rel(fallback, 1);  // cmp ax, 2; ja
         c.raw({0x48, 0x8D, 0x0D}).rel(table, 4);                       // lea rcx, [rip+table]
         c.raw({0x0F, 0xB7, 0xD0});                                     // movzx edx, ax
         c.raw({0x48, 0x63, 0x14, 0x91});                               // movsxd rdx, [rcx+rdx*4]
         c.raw({0x48, 0x01, 0xCA});                                     // add rdx, rcx
       },
       {0xFF, 0xE2},
       relative_table(),
       3},
      {"absolute addresses",
       [](Code& c) {
         c.raw({0x83, 0xFF, 0x02}).raw({0x77}).rel(fallback, 1);  // cmp edi, 2; ja
         c.raw({0x89, 0xF8});                                     // mov eax, edi
       },
       {0xFF, 0x24, 0xC5, 0x00, 0x20, 0x40, 0x00},
       absolute_table(),
       3},
      {"jae bounds one entry fewer",
       [](Code& c) {
         c.raw({0x83, 0xFF, 0x02}).raw({0x73}).rel(fallback, 1);  // cmp edi, 2; jae
         c.raw({0x89, 0xF8});                                     // mov eax, edi
       },
       {0xFF, 0x24, 0xC5, 0x00, 0x20, 0x40, 0x00},
       absolute_table(),
       2},
      {"no bounds check",
       [](Code& c) {
         c.raw({0x89, 0xF8});
       },  // mov eax, edi
       {0xFF, 0x24, 0xC5, 0x00, 0x20, 0x40, 0x00},
       absolute_table(),
       0},
      {"index changed after the check",
       [](Code& c) {
         c.raw({0x83, 0xFF, 0x02}).raw({0x77}).rel(fallback, 1);  // cmp edi, 2; ja
         c.raw({0x83, 0xC7, 0x05});                               // add edi, 5
         c.raw({0x89, 0xF8});                                     // mov eax, edi
       },
       {0xFF, 0x24, 0xC5, 0x00, 0x20, 0x40, 0x00},
       absolute_table(),
       0},
      {"signed check",
       [](Code& c) {
         c.raw({0x83, 0xFF, 0x02}).raw({0x7F}).rel(fallback, 1);  // cmp edi, 2; jg
         c.raw({0x89, 0xF8});                                     // mov eax, edi
       },
       {0xFF, 0x24, 0xC5, 0x00, 0x20, 0x40, 0x00},
       absolute_table(),
       0},
  };

  test::ScratchDir dir;
  for (const Dispatch& d : dispatches) {
    SCOPED_TRACE(d.what);
    Code code;
    d.emit(code);
    const ea_t jump = code.here();
    code.bytes.insert(code.bytes.end(), d.jump.begin(), d.jump.end());
    code.bytes.resize(0x70, 0xCC);
    for (ea_t at : cases) code.bytes[at - text] = 0xC3;  // ret
    code.bytes[fallback - text] = 0xC3;

    test::TestElf elf;
    elf.entry = text;
    elf.sections = {{".text", text, code.bytes, true}, {".rodata", table, d.table, false}};
    elf.symbols = {{"dispatch", text, 0x70}};
    test::write_test_elf(dir / "dispatch", elf);
    const Database db = load_elf_program(dir / "dispatch").db;

    const auto refs = db.crefs_from(jump);
    EXPECT_EQ(std::vector<ea_t>(refs.begin(), refs.end()),
              std::vector<ea_t>(cases, cases + d.followed));
    for (std::size_t i = 0; i < std::size(cases); ++i)
      EXPECT_EQ((db.flags(cases[i]) & MS_CLS) == FF_CODE, i < d.followed) << "case " << i;
  }
}

}  // namespace
}  // namespace brenk
