/*
 * Wraps a Capstone handle and a single instruction buffer that each decode overwrites. Register
 * effects are reduced to sixteen families, so that al, ax, eax and rax count as one register and a
 * set of them fits in a bit mask.
 */
#include "elf/instruction_decoder.hpp"

#include <stdexcept>
#include <string>

namespace brenk {

InstructionDecoder::InstructionDecoder(int bits, bool details) : bits_(bits) {
  cs_err err = cs_open(CS_ARCH_X86, bits == 64 ? CS_MODE_64 : CS_MODE_32, &handle_);
  if (err != CS_ERR_OK) throw std::runtime_error(std::string("Capstone: ") + cs_strerror(err));
  err = cs_option(handle_, CS_OPT_DETAIL, details ? CS_OPT_ON : CS_OPT_OFF);
  // Details must be switched on before this allocation, because cs_malloc reserves room for them
  // only if the option is already set. If the option failed, insn_ stays null and the check below
  // handles both failures.
  if (err == CS_ERR_OK) insn_ = cs_malloc(handle_);
  if (!insn_) {
    // A constructor that throws never runs the destructor, so the handle is closed here.
    cs_close(&handle_);
    throw std::runtime_error(std::string("Capstone: ") + cs_strerror(err));
  }
}

InstructionDecoder::~InstructionDecoder() {
  cs_free(insn_, 1);
  cs_close(&handle_);
}

const cs_insn* InstructionDecoder::decode(std::span<const std::uint8_t> bytes,
                                          std::uint64_t address) {
  // cs_disasm_iter advances the pointer, size and address it is given; these local copies take
  // that, leaving the caller's span untouched.
  const std::uint8_t* code = bytes.data();
  std::size_t size = bytes.size();
  return cs_disasm_iter(handle_, &code, &size, &address, insn_) ? insn_ : nullptr;
}

// Implicit writes count as well as operands: cdq writes edx, family 2, which sets bit 2 and gives
// 0x4. A write to part of a register marks its whole family.
std::uint32_t InstructionDecoder::written_families(const cs_insn& insn) const {
  cs_regs read, write;
  std::uint8_t read_count = 0, write_count = 0;
  // Unknown effects count as writing everything.
  if (cs_regs_access(handle_, &insn, read, &read_count, write, &write_count) != CS_ERR_OK)
    return 0xFFFF;
  std::uint32_t families = 0;
  for (std::uint8_t i = 0; i < write_count; ++i)
    if (int family = register_family(write[i]); family >= 0) families |= 1u << family;
  return families;
}

int register_family(unsigned reg) {
  // The parts of each general-purpose register, by family.
  static constexpr unsigned families[16][5] = {
      {X86_REG_AL, X86_REG_AH, X86_REG_AX, X86_REG_EAX, X86_REG_RAX},
      {X86_REG_CL, X86_REG_CH, X86_REG_CX, X86_REG_ECX, X86_REG_RCX},
      {X86_REG_DL, X86_REG_DH, X86_REG_DX, X86_REG_EDX, X86_REG_RDX},
      {X86_REG_BL, X86_REG_BH, X86_REG_BX, X86_REG_EBX, X86_REG_RBX},
      {X86_REG_SPL, X86_REG_SP, X86_REG_ESP, X86_REG_RSP},
      {X86_REG_BPL, X86_REG_BP, X86_REG_EBP, X86_REG_RBP},
      {X86_REG_SIL, X86_REG_SI, X86_REG_ESI, X86_REG_RSI},
      {X86_REG_DIL, X86_REG_DI, X86_REG_EDI, X86_REG_RDI},
      {X86_REG_R8B, X86_REG_R8W, X86_REG_R8D, X86_REG_R8},
      {X86_REG_R9B, X86_REG_R9W, X86_REG_R9D, X86_REG_R9},
      {X86_REG_R10B, X86_REG_R10W, X86_REG_R10D, X86_REG_R10},
      {X86_REG_R11B, X86_REG_R11W, X86_REG_R11D, X86_REG_R11},
      {X86_REG_R12B, X86_REG_R12W, X86_REG_R12D, X86_REG_R12},
      {X86_REG_R13B, X86_REG_R13W, X86_REG_R13D, X86_REG_R13},
      {X86_REG_R14B, X86_REG_R14W, X86_REG_R14D, X86_REG_R14},
      {X86_REG_R15B, X86_REG_R15W, X86_REG_R15D, X86_REG_R15},
  };
  // Rows with four names are padded with 0, which is X86_REG_INVALID, so without this test an
  // invalid register would match the row of spl and be reported as family 4.
  if (reg == X86_REG_INVALID) return -1;
  for (int family = 0; family < 16; ++family)
    for (unsigned part : families[family])
      if (part == reg) return family;
  return -1;
}

}  // namespace brenk
