/*
 * Decodes a direct x86 branch into its length, displacement offset and absolute target, and
 * computes the reverse: the displacement that sends the same branch elsewhere. Both directions
 * count from the end of the instruction.
 */
#include "ptrace/relative_branch.hpp"

#include <cstring>

namespace brenk {

std::optional<RelativeBranch> read_relative_branch(std::uint64_t at,
                                                   std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  // `opcode` counts the opcode bytes; the displacement follows them and ends the instruction.
  auto with = [&](std::size_t opcode, bool wide) -> std::optional<RelativeBranch> {
    const std::size_t size = opcode + (wide ? 4 : 1);
    if (bytes.size() < size) return std::nullopt;
    std::int64_t rel;
    if (wide) {
      std::int32_t rel32;
      std::memcpy(&rel32, bytes.data() + opcode, 4);
      rel = rel32;
    } else {
      rel = static_cast<std::int8_t>(bytes[opcode]);
    }
    // Sign extension lets unsigned wraparound go backwards: EB FE at 0x1000 gives 0x1000 + 2 - 2,
    // a jump to itself.
    return RelativeBranch{size, opcode, at + size + static_cast<std::uint64_t>(rel), wide};
  };
  const std::uint8_t op = bytes[0];
  if (op == 0xE9 || op == 0xE8) return with(1, true);
  if (op == 0xEB || (op >= 0x70 && op <= 0x7F)) return with(1, false);
  if (op == 0x0F && bytes.size() > 1 && bytes[1] >= 0x80 && bytes[1] <= 0x8F) return with(2, true);
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> displacement_to(std::uint64_t at,
                                                           const RelativeBranch& branch,
                                                           std::uint64_t target) {
  // Four bytes written over a one-byte displacement would spill into the next instruction.
  if (!branch.wide) return std::nullopt;
  // The wrapped difference read as signed gives the distance: from 0x1000, size 5, to 0xFF0 is
  // -0x15.
  const auto rel = static_cast<std::int64_t>(target - (at + branch.size));
  if (rel < INT32_MIN || rel > INT32_MAX) return std::nullopt;
  const auto rel32 = static_cast<std::int32_t>(rel);
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), &rel32, 4);
  return out;
}

}  // namespace brenk
