// Moving one x86-64 instruction elsewhere: the code that does at another
// address what the instruction does at its own, then goes on where the
// instruction would have gone on. A breakpoint's displaced instruction runs so,
// out of line, while the int3 stays in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ptrace/x86_decoder.hpp"

namespace brenk {

struct Relocation {
  // The code to place at the new address; empty when the instruction is a jump
  // that is carried out by setting the program counter alone.
  std::vector<std::uint8_t> code;
  // Where the thread resumes: the new address, or the target of such a jump.
  std::uint64_t resume_at = 0;
  // For a plain copy (the instruction, its operands re-based, then a jump back):
  // the copy's length, after which a thread is where it would be at the
  // original's end. 0 for the other forms.
  std::size_t copied = 0;
};

// What relocating an instruction takes of its decoding, apart from where it
// goes: arming decodes each instruction once and places it later.
struct PreparedMove {
  enum class Kind : std::uint8_t {
    copy,                // the instruction itself, a rip-relative operand re-based
    relative_jump,       // carried out by the pc alone
    relative_call,       // a push of the return address and a jump
    counter_branch,      // jrcxz, loop and the like: 8-bit only
    conditional_branch,  // jcc
    indirect_call,       // a push of the return address and a jump through the operand
  };
  Kind kind = Kind::copy;
  std::uint8_t size = 0;          // the instruction's bytes
  std::uint8_t condition = 0;     // a jcc's condition
  std::uint8_t displacement = 0;  // where a rip-relative displacement lies; 0: none
  std::uint8_t modrm_offset = 0;  // an indirect call's ModRM byte
  std::uint64_t target = 0;       // a relative branch's or call's own target
};

class InstructionRelocator {
 public:
  // Throws std::runtime_error when Capstone cannot be set up.
  InstructionRelocator() = default;

  // Relocates the instruction whose bytes begin `bytes` (it stood at `from`) to
  // `to`. Relative branches and calls are re-aimed, rip-relative operands
  // re-based, a call pushes its original return address. nullopt when the
  // instruction cannot run elsewhere: undecodable, an int3, a transaction
  // begin, an operand out of reach of `to`, an indirect call through the stack
  // pointer. `aim`: a relative jump, branch or call goes there instead of
  // to its own target.
  std::optional<Relocation> relocate(std::span<const std::uint8_t> bytes, std::uint64_t from,
                                     std::uint64_t to,
                                     std::optional<std::uint64_t> aim = std::nullopt) const;
  // The same for an instruction decoded already (with details, at `from`),
  // whose bytes begin `bytes`: arming decodes each instruction once.
  std::optional<Relocation> relocate(const cs_insn& insn, std::span<const std::uint8_t> bytes,
                                     std::uint64_t from, std::uint64_t to,
                                     std::optional<std::uint64_t> aim = std::nullopt) const;

  // The part of relocate() that depends on the instruction alone: nullopt
  // when it cannot run elsewhere wherever it goes.
  std::optional<PreparedMove> prepare(const cs_insn& insn,
                                      std::span<const std::uint8_t> bytes) const;
  // The rest: the instruction `move` of `bytes`, which stood at `from`,
  // placed at `to` into `out` (its code replaced). False when an operand is
  // out of reach of `to`.
  static bool place(const PreparedMove& move, std::span<const std::uint8_t> bytes,
                    std::uint64_t from, std::uint64_t to, std::optional<std::uint64_t> aim,
                    Relocation& out);

 private:
  X86Decoder decoder_;
};

}  // namespace brenk
