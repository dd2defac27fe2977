// Capstone set up for x86 with instruction details: decodes one instruction
// at a time into a buffer it owns, without allocating per instruction.
#pragma once

#include <capstone/capstone.h>

#include <cstdint>
#include <span>

namespace brenk {

class InstructionDecoder {
 public:
  // `bits` is 64 (x86-64) or 32 (i386). Without `details`, an instruction
  // says only its id, address, size and bytes (about twice as fast), and
  // written_families() must not be asked. Throws std::runtime_error when
  // Capstone cannot be set up.
  explicit InstructionDecoder(int bits, bool details = true);
  ~InstructionDecoder();
  InstructionDecoder(const InstructionDecoder&) = delete;
  InstructionDecoder& operator=(const InstructionDecoder&) = delete;

  // Decodes the instruction at `address` whose bytes begin at bytes[0]. The
  // result, with its details, stays valid until the next decode; null when the
  // bytes do not form an instruction.
  const cs_insn* decode(std::span<const std::uint8_t> bytes, std::uint64_t address);

  // The general-purpose register families (bit n for family n, see
  // register_family) that `insn`, decoded by this decoder, writes.
  std::uint32_t written_families(const cs_insn& insn) const;

  int bits() const { return bits_; }

 private:
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
  int bits_;
};

// The family of a general-purpose register (0 for rax/eax/ax/al/ah ... 15 for
// r15 and its parts), or -1 for any other register.
int register_family(unsigned reg);

}  // namespace brenk
