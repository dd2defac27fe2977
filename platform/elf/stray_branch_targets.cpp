/*
 * Walks the executable regions alongside the database's heads, decodes the gaps between code heads
 * linearly, and collects the immediate operands of jumps and calls found there. Targets from all
 * gaps share one vector, which is sorted and stripped of duplicates at the end.
 */
#include "elf/stray_branch_targets.hpp"

#include <algorithm>

#include "elf/elf_image.hpp"
#include "elf/instruction_decoder.hpp"
#include "elf/program_bytes.hpp"

namespace brenk {

namespace {

bool is_branch(const cs_insn& insn) {
  const cs_detail& detail = *insn.detail;
  for (std::uint8_t i = 0; i < detail.groups_count; ++i) {
    if (detail.groups[i] == CS_GRP_JUMP || detail.groups[i] == CS_GRP_CALL) return true;
  }
  return false;
}

}  // namespace

std::vector<ea_t> find_stray_branch_targets(const std::string& path, const Database& db) {
  ElfImage image(path);
  ProgramBytes bytes(image);
  InstructionDecoder decoder(image.bits());
  std::vector<ea_t> targets;
  auto sweep = [&](std::uint64_t from, std::uint64_t to) {
    // The range must lie within one region: read would otherwise return an empty span, and the
    // subspan offsets below would run past it.
    std::span<const std::uint8_t> code = bytes.read(from, to - from);
    for (std::uint64_t at = from; at < to;) {
      const cs_insn* insn = decoder.decode(code.subspan(at - from), at);
      if (!insn) {
        // Bytes that do not decode are skipped one at a time until decoding picks up again.
        ++at;
        continue;
      }
      at += insn->size;
      const cs_x86& x86 = insn->detail->x86;
      if (!is_branch(*insn) || x86.op_count != 1 || x86.operands[0].type != X86_OP_IMM) continue;
      const auto target = static_cast<std::uint64_t>(x86.operands[0].imm);
      if (bytes.code_at(target) && target <= 0xFFFFFFFFu)
        targets.push_back(static_cast<ea_t>(target));
    }
  };
  // Heads come in ascending order; code heads cover what the database holds.
  std::size_t n = 0;
  // The head index carries over between regions: a head at or past a region's end stops the inner
  // loop unconsumed and is looked at again for the next region. With code heads at 0x1000 (size
  // 0x10) and 0x1040, the gap swept is 0x1010-0x1040.
  for (const ByteRegion& region : bytes.code()) {
    std::uint64_t at = region.start;
    for (; n < db.head_count(); ++n) {
      const Database::HeadRecord head = db.head_record(n);
      if (head.ea >= region.end()) break;
      if (head.ea + std::uint64_t{head.size} <= at) continue;
      if ((head.flags & MS_CLS) != FF_CODE) continue;  // a data head: part of a gap
      if (head.ea > at) sweep(at, head.ea);
      at = std::max<std::uint64_t>(at, head.ea + head.size);
    }
    if (at < region.end()) sweep(at, region.end());
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

}  // namespace brenk
