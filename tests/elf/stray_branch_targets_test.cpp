// Branch targets found in code the database does not hold: the places a patch
// must not cover.
#include "elf/stray_branch_targets.hpp"

#include <gtest/gtest.h>

#include "elf/elf_database.hpp"
#include "test_elf_writer.hpp"

namespace brenk {
namespace {

using test::TestElf;

// f: xor eax,eax; add rsp,8; ret (one block), then bytes nothing reaches
// (with every source of further function starts off): a jump back into f's
// second instruction, and a call past the code.
TEST(StrayBranchTargets, JumpsFromUnreachedCodeIntoABlockAreFound) {
  test::ScratchDir dir;
  TestElf elf;
  elf.entry = 0x401000;
  elf.sections.push_back({".text",
                          0x401000,
                          {0x31, 0xC0, 0x48, 0x83, 0xC4, 0x08, 0xC3,  // f
                           0xEB, 0xF9,                                // jmp 0x401002
                           0xE8, 0x00, 0x00, 0x10, 0x00},             // call far outside
                          true});
  elf.symbols.push_back({"f", 0x401000, 7});
  write_test_elf(dir / "stray", elf);
  FunctionStartOptions symbols_only;
  symbols_only.unsized_symbols = symbols_only.call_targets = symbols_only.code_pointers =
      symbols_only.endbr = symbols_only.gaps = false;
  const ElfProgram program = load_elf_program(dir / "stray", symbols_only);
  ASSERT_NE(program.db.flags(0x401007) & MS_CLS, FF_CODE);

  EXPECT_EQ(find_stray_branch_targets(dir / "stray", program.db), std::vector<ea_t>{0x401002});
}

TEST(StrayBranchTargets, NoneWhereTheDatabaseHoldsEveryByte) {
  test::ScratchDir dir;
  TestElf elf;
  elf.entry = 0x401000;
  // f jumps to its own second instruction: a block start, held as code.
  elf.sections.push_back({".text", 0x401000, {0x90, 0xEB, 0xFE, 0xC3}, true});
  elf.symbols.push_back({"f", 0x401000, 4});
  write_test_elf(dir / "whole", elf);
  const ElfProgram program = load_elf_program(dir / "whole");
  EXPECT_TRUE(find_stray_branch_targets(dir / "whole", program.db).empty());
}

}  // namespace
}  // namespace brenk
