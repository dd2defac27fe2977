// x86 instructions decoded for their id and size alone, as following the flow
// of a function needs them, at a fraction of Capstone's cost. Which
// instruction some bytes are, and how long, depends only on its bytes up to
// and with the SIB byte (its InstructionShape), not on the displacement and
// immediate after them: Capstone decodes each such beginning once, and the
// answer is remembered. A relative branch's target is worked out from its
// offset, as Capstone's details would give it. Instructions without a shape
// are decoded by Capstone each time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "elf/instruction_decoder.hpp"

namespace brenk {

struct BriefInstruction {
  unsigned id;  // Capstone's
  std::uint32_t size;
  // Whether the operands are known without details: then `relative` tells
  // whether they are one relative target, `target`. For a jump or call that
  // is not relative: no immediate operand.
  bool operands_known;
  bool relative;
  std::int64_t target;
};

class BriefDecoder {
 public:
  // `bits` is 64 (x86-64) or 32 (i386). Throws std::runtime_error when
  // Capstone cannot be set up.
  explicit BriefDecoder(int bits);

  // The instruction at `address` whose bytes begin at bytes[0], as Capstone
  // decodes it, into `out`; false when the bytes form no instruction.
  bool decode(std::span<const std::uint8_t> bytes, std::uint64_t address, BriefInstruction& out);

 private:
  // What is remembered of a shape: Capstone's id, whether its operands are
  // known from the shape, or that Capstone decodes it to another size.
  enum : std::uint8_t { empty = 0, operands_unknown, operands_known, other_size };
  struct Entry {
    std::uint64_t low = 0, high = 0;
    std::uint16_t id = 0;
    std::uint8_t state = empty;
  };
  Entry& find(std::uint64_t low, std::uint64_t high);
  void grow();
  // What Capstone makes of an instruction whose shape is new.
  bool learn(Entry& entry, std::span<const std::uint8_t> bytes, std::uint64_t address,
             std::uint8_t size, std::uint8_t relative, BriefInstruction& out);

  int bits_;
  InstructionDecoder brief_;
  InstructionDecoder detailed_;
  std::vector<Entry> table_;  // open addressing, a power of two long
  std::size_t used_ = 0;
};

}  // namespace brenk
