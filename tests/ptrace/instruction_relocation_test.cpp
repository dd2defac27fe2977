/*
 * Feeds single x86-64 instructions to the relocator and compares what comes back with expected
 * instruction text. The returned bytes are disassembled at the address they are meant to run at,
 * and each relative destination is turned absolute, so a case states where control or data ends up
 * rather than how it is encoded. The tables cover code that goes on in the original, calls that
 * must push the original return address, and instructions that must be refused.
 */
#include "ptrace/instruction_relocation.hpp"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace brenk {
namespace {

// A signed 32-bit displacement spans about 2 GiB: `near` lies 0x101000 below `from`, well inside
// it, while `far` lies outside and forces jumps through a stored 64-bit address.
constexpr std::uint64_t from = 0x401000;
constexpr std::uint64_t near = 0x300000;
constexpr std::uint64_t far = 0x7f0000000000;

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// The relocated code as instructions, with every address made absolute:
// "jne 0x401012", "mov [0x401107]" for a rip-relative operand, "jmp *0x401001"
// for a jump through the address that follows it.
std::vector<std::string> listing(const std::vector<std::uint8_t>& code, std::uint64_t at) {
  csh handle;
  EXPECT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &handle), CS_ERR_OK);
  // Without detail, capstone leaves out the operand data that the rip check below reads.
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = cs_malloc(handle);
  std::vector<std::string> lines;
  const std::uint8_t* data = code.data();
  std::size_t size = code.size();
  std::uint64_t address = at;
  // Each step advances data, size and address together. An undecodable byte ends the loop with
  // size above zero, which the check after it reports.
  while (size > 0 && cs_disasm_iter(handle, &data, &size, &address, insn)) {
    std::string line = insn->mnemonic;
    const cs_x86& x86 = insn->detail->x86;
    const cs_x86_op* rip_operand = nullptr;
    for (int i = 0; i < x86.op_count; ++i) {
      if (x86.operands[i].type == X86_OP_MEM && x86.operands[i].mem.base == X86_REG_RIP) {
        rip_operand = &x86.operands[i];
      }
    }
    // A jump through [rip+0] reads its target from the eight bytes right behind it. They are data,
    // so they are consumed here; otherwise the next step would decode them as instructions.
    if (rip_operand && rip_operand->mem.disp == 0 && insn->id == X86_INS_JMP && size >= 8) {
      std::uint64_t target;
      std::memcpy(&target, data, 8);
      line += " *" + hex(target);
      data += 8;
      size -= 8;
      address += 8;
    } else if (rip_operand) {
      // Rip-relative operands count from the end of the instruction: seven bytes at 0x401000 with
      // displacement 0x100 give 0x401107. Only the mnemonic and this address are listed, so a
      // wrong register would not show.
      line += " [" + hex(insn->address + insn->size + rip_operand->mem.disp) + "]";
    } else if (insn->op_str[0] != '\0') {
      line += std::string(" ") + insn->op_str;
    }
    lines.push_back(line);
  }
  EXPECT_EQ(size, 0u) << "undecodable relocated code";
  cs_free(insn, 1);
  cs_close(&handle);
  return lines;
}

TEST(InstructionRelocator, CopiesDoTheSameWorkAndGoOnWhereTheOriginalWould) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t to;
    std::vector<std::string> code;  // as listing() shows it
    std::uint64_t resume_at;        // 0: the copy itself
  };
  // Far away, jne becomes je over a 14-byte absolute jump: 2 + 6 + 8 puts its target at 0x10. The
  // counter branch has no opposite form and only a byte of reach, so it hops over the first 5-byte
  // jump to the second, at 0x300007. A plain jump needs no code, just the pc 0x401000 + 2 + 0x20.
  // The call pushes its return address with lea, which leaves the flags alone, and two 32-bit
  // stores, since mov has no 64-bit immediate for memory.
  const Case cases[] = {
      {"plain", {0x55}, near, {"push rbp", "jmp 0x401001"}, 0},
      {"plain, far away", {0x55}, far, {"push rbp", "jmp *0x401001"}, 0},
      {"rip-relative load",
       {0x48, 0x8B, 0x05, 0x00, 0x01, 0, 0},
       near,
       {"mov [0x401107]", "jmp 0x401007"},
       0},
      {"rip-relative store, 16-bit",
       {0x66, 0x89, 0x05, 0x00, 0x01, 0, 0},
       near,
       {"mov [0x401107]", "jmp 0x401007"},
       0},
      {"rip-relative with immediate",
       {0x83, 0x3D, 0x10, 0, 0, 0, 0x05},
       near,
       {"cmp [0x401017]", "jmp 0x401007"},
       0},
      {"conditional jump", {0x75, 0x10}, near, {"jne 0x401012", "jmp 0x401002"}, 0},
      {"conditional jump, far away",
       {0x75, 0x10},
       far,
       {"je 0x7f0000000010", "jmp *0x401012", "jmp *0x401002"},
       0},
      {"counter branch", {0xE3, 0x05}, near, {"jrcxz 0x300007", "jmp 0x401002", "jmp 0x401007"}, 0},
      {"jump", {0xEB, 0x20}, near, {}, 0x401022},
      {"call",
       {0xE8, 0x00, 0x01, 0, 0},
       near,
       {"lea rsp, [rsp - 8]", "mov dword ptr [rsp], 0x401005", "mov dword ptr [rsp + 4], 0",
        "jmp 0x401105"},
       0},
      {"ret", {0xC3}, near, {"ret", "jmp 0x401001"}, 0},
  };
  InstructionRelocator relocator;
  for (const Case& c : cases) {
    std::optional<Relocation> moved = relocator.relocate(c.bytes, from, c.to);
    ASSERT_TRUE(moved) << c.what;
    EXPECT_EQ(moved->resume_at, c.resume_at ? c.resume_at : c.to) << c.what;
    EXPECT_EQ(listing(moved->code, c.to), c.code) << c.what;
  }
}

// The pushed address is the one after the original call, so the callee returns straight into the
// program and no jump back follows. For the six-byte form that is 0x401006, from which its operand
// is also counted: 0x401006 + 0x10 = 0x401016.
TEST(InstructionRelocator, IndirectCallsPushTheOriginalReturnAddress) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string jump;
  };
  const Case cases[] = {
      {{0xFF, 0xD0}, "jmp rax"},
      {{0xFF, 0x15, 0x10, 0, 0, 0}, "jmp [0x401016]"},
  };
  InstructionRelocator relocator;
  for (const Case& c : cases) {
    std::optional<Relocation> moved = relocator.relocate(c.bytes, from, near);
    ASSERT_TRUE(moved) << c.jump;
    std::uint64_t next = from + c.bytes.size();
    EXPECT_EQ(listing(moved->code, near),
              (std::vector<std::string>{"lea rsp, [rsp - 8]", "mov dword ptr [rsp], " + hex(next),
                                        "mov dword ptr [rsp + 4], 0", c.jump}));
  }
}

TEST(InstructionRelocator, RefusesWhatCannotRunElsewhere) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t to;
  };
  // The emulated push moves rsp by 8 before the jump reads its operand, so a call through [rsp+8]
  // would fetch another stack slot. The load is fine near its origin, but from `far` no 32-bit
  // displacement reaches 0x401107.
  const Case cases[] = {
      {"int3", {0xCC}, near},
      {"call through the stack pointer", {0xFF, 0x54, 0x24, 0x08}, near},
      {"rip-relative out of reach", {0x48, 0x8B, 0x05, 0x00, 0x01, 0, 0}, far},
      {"invalid in 64-bit mode", {0x06}, near},
      {"cut short", {0x48, 0x8B}, near},
  };
  InstructionRelocator relocator;
  for (const Case& c : cases) {
    EXPECT_EQ(relocator.relocate(c.bytes, from, c.to), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace brenk
