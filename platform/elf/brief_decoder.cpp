#include "elf/brief_decoder.hpp"

#include <cstring>

#include "elf/instruction_shape.hpp"

namespace brenk {
namespace {

std::size_t hash(std::uint64_t low, std::uint64_t high) {
  const std::uint64_t h = (low * 0x9E3779B97F4A7C15ull) ^ (high * 0xC2B2AE3D27D4EB4Full);
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// The signed offset in the last `size` bytes of `bytes`.
std::int64_t relative_offset(std::span<const std::uint8_t> bytes, std::uint8_t size) {
  if (size == 1) return static_cast<std::int8_t>(bytes.back());
  std::int32_t offset;
  std::memcpy(&offset, bytes.data() + bytes.size() - 4, 4);
  return offset;
}

}  // namespace

BriefDecoder::BriefDecoder(int bits)
    : bits_(bits), brief_(bits, false), detailed_(bits), table_(1 << 14) {}

BriefDecoder::Entry& BriefDecoder::find(std::uint64_t low, std::uint64_t high) {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash(low, high) & mask;; i = (i + 1) & mask) {
    Entry& e = table_[i];
    if (e.state == empty || (e.low == low && e.high == high)) return e;
  }
}

void BriefDecoder::grow() {
  std::vector<Entry> old(table_.size() * 2);
  old.swap(table_);
  for (const Entry& e : old)
    if (e.state != empty) find(e.low, e.high) = e;
}

bool BriefDecoder::decode(std::span<const std::uint8_t> bytes, std::uint64_t address,
                          BriefInstruction& out) {
  const std::optional<InstructionShape> shape = instruction_shape(bytes, bits_);
  if (!shape) {
    const cs_insn* insn = brief_.decode(bytes, address);
    if (!insn) return false;
    out = {insn->id, insn->size, false, false, 0};
    return true;
  }
  // The shape's bytes (through the SIB byte, at most 10), an immediate that
  // tells the instruction, its length and the instruction's size as the key.
  std::uint8_t key[16] = {};
  std::memcpy(key, bytes.data(), shape->opcode_end);
  if (shape->keyed_immediate) key[13] = bytes[shape->size - 1u];
  key[14] = shape->opcode_end;
  key[15] = shape->size;
  std::uint64_t low, high;
  std::memcpy(&low, key, 8);
  std::memcpy(&high, key + 8, 8);
  Entry& entry = find(low, high);
  if (entry.state == empty) {
    entry.low = low;
    entry.high = high;
    return learn(entry, bytes, address, shape->size, shape->relative, out);
  }
  if (entry.state == other_size) {
    const cs_insn* insn = brief_.decode(bytes, address);
    if (!insn) return false;
    out = {insn->id, insn->size, false, false, 0};
    return true;
  }
  out = {entry.id, shape->size, entry.state == operands_known, false, 0};
  if (out.operands_known && shape->relative) {
    out.relative = true;
    out.target = static_cast<std::int64_t>(address) + shape->size +
                 relative_offset(bytes.first(shape->size), shape->relative);
    // Where the target wraps around, the details say how.
    if (out.target < 0 || (bits_ == 32 && out.target > 0xFFFFFFFFll)) out.operands_known = false;
  }
  return true;
}

bool BriefDecoder::learn(Entry& entry, std::span<const std::uint8_t> bytes, std::uint64_t address,
                         std::uint8_t size, std::uint8_t relative, BriefInstruction& out) {
  const cs_insn* insn = detailed_.decode(bytes, address);
  if (!insn) {
    // Bytes that are no instruction are rare and not remembered.
    entry.state = empty;
    return false;
  }
  out = {insn->id, insn->size, false, false, 0};
  entry.id = static_cast<std::uint16_t>(insn->id);
  if (insn->size != size) {
    entry.state = other_size;
  } else {
    const cs_x86& x86 = insn->detail->x86;
    const bool immediate = x86.op_count == 1 && x86.operands[0].type == X86_OP_IMM;
    const std::int64_t target = static_cast<std::int64_t>(address) + size +
                                (relative ? relative_offset(bytes.first(size), relative) : 0);
    // A relative shape whose details agree, or another without a lone
    // immediate; the rest keep asking for details where they matter.
    const bool agree = relative ? immediate && x86.operands[0].imm == target : !immediate;
    entry.state = agree ? operands_known : operands_unknown;
    if (agree) out = {insn->id, insn->size, true, relative != 0, relative ? target : 0};
  }
  if (++used_ * 2 > table_.size()) grow();
  return true;
}

}  // namespace brenk
