// Where the parts of an x86 instruction lie, read from its first bytes without
// decoding it: the prefixes, opcode, ModRM and SIB bytes that say which
// instruction it is, then the displacement and immediate, which only give the
// values of its operands. Covers the common encodings of general-purpose and
// SSE code; the rest (VEX and EVEX, 3DNow!, 16-bit addressing, far and
// absolute-address forms, more than four prefixes) is left to a full decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace brenk {

struct InstructionShape {
  std::uint8_t opcode_end;  // bytes [0, opcode_end): prefixes through the SIB byte
  std::uint8_t size;        // of the whole instruction
  // A branch to a relative target: the size of its offset, which is the last
  // bytes of the instruction (signed, little-endian); 0 for any other.
  std::uint8_t relative;
  // Whether the last byte, an immediate, says which instruction it is too (a
  // comparison's predicate).
  bool keyed_immediate;
};

// The shape of the instruction that `bytes` begin with in code of `bits` (64
// or 32), or nullopt when its encoding is not one covered or the bytes end
// before it does. What it says of an instruction whose bytes are no valid
// one is of no account: a decoder still decides that.
std::optional<InstructionShape> instruction_shape(std::span<const std::uint8_t> bytes, int bits);

}  // namespace brenk
