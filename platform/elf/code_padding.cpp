#include "elf/code_padding.hpp"

namespace brenk {
namespace {

// lea r, [r + 0] (with an 8- or 32-bit zero displacement, maybe a scale-1
// index of riz/eiz): it changes nothing.
bool is_idle_lea(const cs_insn& insn) {
  if (insn.id != X86_INS_LEA) return false;
  const cs_x86& x86 = insn.detail->x86;
  if (x86.op_count != 2 || x86.operands[0].type != X86_OP_REG || x86.operands[1].type != X86_OP_MEM)
    return false;
  const x86_op_mem& mem = x86.operands[1].mem;
  const bool no_index =
      mem.index == X86_REG_INVALID || mem.index == X86_REG_EIZ || mem.index == X86_REG_RIZ;
  // The base must be the destination itself: lea rsi,[rsi+0] keeps rsi, while lea rsi,[rdi+0]
  // copies another register.
  return mem.base == x86.operands[0].reg && no_index && mem.disp == 0 &&
         mem.segment == X86_REG_INVALID;
}

}  // namespace

std::size_t padding_length(BriefDecoder& brief, InstructionDecoder& detailed,
                           std::span<const std::uint8_t> bytes, std::uint64_t address) {
  BriefInstruction insn;
  std::size_t length = 0;
  while (length < bytes.size()) {
    const std::uint8_t byte = bytes[length];
    if (byte == 0x00 || byte == 0xCC) {
      ++length;
      continue;
    }
    const std::span<const std::uint8_t> rest = bytes.subspan(length);
    if (!brief.decode(rest, address + length, insn)) break;
    if (insn.id == X86_INS_LEA) {
      const cs_insn* lea = detailed.decode(rest, address + length);
      if (!lea || !is_idle_lea(*lea)) break;
    } else if (insn.id != X86_INS_NOP) {
      break;
    }
    length += insn.size;
  }
  return length;
}

bool starts_with_endbr(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 0xF3 && bytes[1] == 0x0F && bytes[2] == 0x1E &&
         (bytes[3] == 0xFA || bytes[3] == 0xFB);
}

}  // namespace brenk
