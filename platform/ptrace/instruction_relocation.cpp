#include "ptrace/instruction_relocation.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace brenk {

namespace {

using Code = std::vector<std::uint8_t>;

// A jump from the end of `code` (placed at `base`) to `target`: jmp rel32 when in
// reach, else jmp [rip+0] with the address after it.
void append_jump(Code& code, std::uint64_t base, std::uint64_t target) {
  std::int64_t rel = static_cast<std::int64_t>(target - (base + code.size() + 5));
  if (fits_int32(rel)) {
    code.push_back(0xE9);
    put32(code, static_cast<std::uint32_t>(rel));
    return;
  }
  code.insert(code.end(), {0xFF, 0x25, 0, 0, 0, 0});
  put32(code, static_cast<std::uint32_t>(target));
  put32(code, static_cast<std::uint32_t>(target >> 32));
}

std::size_t jump_size(const Code& code, std::uint64_t base, std::uint64_t target) {
  Code probe = code;
  append_jump(probe, base, target);
  return probe.size() - code.size();
}

// Pushes `value` without touching the flags: lea rsp,[rsp-8]; mov dword [rsp],lo;
// mov dword [rsp+4],hi.
void append_push(Code& code, std::uint64_t value) {
  code.insert(code.end(), {0x48, 0x8D, 0x64, 0x24, 0xF8});
  code.insert(code.end(), {0xC7, 0x04, 0x24});
  put32(code, static_cast<std::uint32_t>(value));
  code.insert(code.end(), {0xC7, 0x44, 0x24, 0x04});
  put32(code, static_cast<std::uint32_t>(value >> 32));
}

bool is_rip_relative(const cs_x86& x86) {
  for (int i = 0; i < x86.op_count; ++i) {
    if (x86.operands[i].type == X86_OP_MEM && x86.operands[i].mem.base == X86_REG_RIP) return true;
  }
  return false;
}

bool uses_instruction_pointer_otherwise(const cs_x86& x86) {
  for (int i = 0; i < x86.op_count; ++i) {
    if (x86.operands[i].type == X86_OP_MEM && x86.operands[i].mem.base == X86_REG_EIP) return true;
  }
  return false;
}

bool uses_stack_pointer(const cs_x86& x86) {
  for (int i = 0; i < x86.op_count; ++i) {
    const cs_x86_op& op = x86.operands[i];
    if (op.type == X86_OP_REG && (op.reg == X86_REG_RSP || op.reg == X86_REG_ESP)) return true;
    if (op.type == X86_OP_MEM && (op.mem.base == X86_REG_RSP || op.mem.index == X86_REG_RSP)) {
      return true;
    }
  }
  return false;
}

// Copies the instruction (placed at `at`) with its rip-relative displacement
// (at `displacement`, 0: none) re-based so that it still reaches the same
// address; false when out of reach.
bool append_rebased(Code& code, std::span<const std::uint8_t> bytes, std::size_t displacement,
                    std::uint64_t from, std::uint64_t at) {
  std::size_t start = code.size();
  code.insert(code.end(), bytes.begin(), bytes.end());
  if (displacement == 0) return true;
  std::int32_t disp;
  std::memcpy(&disp, bytes.data() + displacement, 4);
  std::int64_t rebased = disp + static_cast<std::int64_t>(from - at);
  if (!fits_int32(rebased)) return false;
  auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(rebased));
  std::memcpy(code.data() + start + displacement, &value, 4);
  return true;
}

bool is_counter_branch(unsigned id) {
  return id == X86_INS_JRCXZ || id == X86_INS_JECXZ || id == X86_INS_JCXZ || id == X86_INS_LOOP ||
         id == X86_INS_LOOPE || id == X86_INS_LOOPNE;
}

}  // namespace

std::optional<Relocation> InstructionRelocator::relocate(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t from,
                                                         std::uint64_t to,
                                                         std::optional<std::uint64_t> aim) const {
  const cs_insn* decoded = decoder_.decode(bytes, from);
  if (!decoded) return std::nullopt;
  return relocate(*decoded, bytes, from, to, aim);
}

std::optional<Relocation> InstructionRelocator::relocate(const cs_insn& insn,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::uint64_t from, std::uint64_t to,
                                                         std::optional<std::uint64_t> aim) const {
  std::optional<PreparedMove> move = prepare(insn, bytes);
  Relocation out;
  if (!move || !place(*move, bytes, from, to, aim, out)) return std::nullopt;
  return out;
}

std::optional<PreparedMove> InstructionRelocator::prepare(
    const cs_insn& insn, std::span<const std::uint8_t> bytes) const {
  if (bytes.size() < insn.size) return std::nullopt;
  const cs_x86& x86 = insn.detail->x86;
  const unsigned id = insn.id;

  if (id == X86_INS_INT3 || id == X86_INS_INT1 || id == X86_INS_XBEGIN ||
      uses_instruction_pointer_otherwise(x86)) {
    return std::nullopt;
  }
  using Kind = PreparedMove::Kind;
  PreparedMove move;
  move.size = insn.size;
  if (decoder_.in_group(insn, CS_GRP_BRANCH_RELATIVE)) {
    if (x86.op_count != 1 || x86.operands[0].type != X86_OP_IMM) return std::nullopt;
    move.target = static_cast<std::uint64_t>(x86.operands[0].imm);
    if (id == X86_INS_JMP) {
      move.kind = Kind::relative_jump;
    } else if (id == X86_INS_CALL) {
      move.kind = Kind::relative_call;
    } else if (is_counter_branch(id)) {
      move.kind = Kind::counter_branch;
    } else {
      // jcc: the condition is the low nibble of its last opcode byte.
      move.kind = Kind::conditional_branch;
      move.condition = (x86.opcode[0] == 0x0F ? x86.opcode[1] : x86.opcode[0]) & 0x0F;
    }
    return move;
  }
  if (is_rip_relative(x86)) {
    // A rip-relative operand's displacement is always the 4 bytes right after
    // the ModRM byte (Capstone calls it 2 bytes long under a 0x66 prefix).
    const std::size_t displacement = x86.encoding.modrm_offset + 1u;
    if (x86.encoding.modrm_offset == 0 || displacement + 4 > insn.size) return std::nullopt;
    move.displacement = static_cast<std::uint8_t>(displacement);
  }
  if (id == X86_INS_CALL) {
    // An indirect call becomes a push of the original return address and a jump
    // through the same operand (FF /2 -> FF /4).
    if (x86.opcode[0] != 0xFF || x86.encoding.modrm_offset == 0 || uses_stack_pointer(x86)) {
      return std::nullopt;
    }
    if (((bytes[x86.encoding.modrm_offset] >> 3) & 7) != 2) return std::nullopt;
    move.kind = Kind::indirect_call;
    move.modrm_offset = x86.encoding.modrm_offset;
  }
  return move;
}

bool InstructionRelocator::place(const PreparedMove& move, std::span<const std::uint8_t> bytes,
                                 std::uint64_t from, std::uint64_t to,
                                 std::optional<std::uint64_t> aim, Relocation& out) {
  using Kind = PreparedMove::Kind;
  const std::span<const std::uint8_t> original = bytes.first(move.size);
  const std::uint64_t next = from + move.size;
  const std::uint64_t target = aim.value_or(move.target);
  Code& code = out.code;
  code.clear();
  out.resume_at = to;
  out.copied = 0;
  switch (move.kind) {
    case Kind::relative_jump:
      out.resume_at = target;
      return true;
    case Kind::relative_call:
      append_push(code, next);
      append_jump(code, to, target);
      return true;
    case Kind::counter_branch:
      // Only an 8-bit form exists: branch over the way back to a jump to the target.
      code.insert(code.end(), original.begin(), original.end());
      code.back() = static_cast<std::uint8_t>(jump_size(code, to, next));
      append_jump(code, to, next);
      append_jump(code, to, target);
      return true;
    case Kind::conditional_branch: {
      std::int64_t rel = static_cast<std::int64_t>(target - (to + 6));
      if (fits_int32(rel)) {
        code.insert(code.end(), {0x0F, static_cast<std::uint8_t>(0x80 | move.condition)});
        put32(code, static_cast<std::uint32_t>(rel));
      } else {
        // The opposite condition skips a jump to the target.
        code.insert(code.end(), {static_cast<std::uint8_t>(0x70 | (move.condition ^ 1)), 0});
        code.back() = static_cast<std::uint8_t>(jump_size(code, to, target));
        append_jump(code, to, target);
      }
      append_jump(code, to, next);
      return true;
    }
    case Kind::indirect_call: {
      const std::uint8_t modrm = original[move.modrm_offset];
      append_push(code, next);
      const std::size_t jump_at = code.size();
      if (!append_rebased(code, original, move.displacement, from, to + jump_at)) return false;
      code[jump_at + move.modrm_offset] = static_cast<std::uint8_t>((modrm & 0xC7) | (4 << 3));
      return true;
    }
    case Kind::copy:
      if (!append_rebased(code, original, move.displacement, from, to)) return false;
      out.copied = original.size();
      append_jump(code, to, next);
      return true;
  }
  return false;
}

}  // namespace brenk
