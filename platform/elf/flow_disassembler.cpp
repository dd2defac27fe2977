#include "elf/flow_disassembler.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/hex.hpp"
#include "elf/code_head_map.hpp"
#include "elf/jump_table.hpp"

namespace brenk {
namespace {

// The mark at an instruction's first byte is its length, which x86 limits to 15. The marks for
// unvisited bytes and for an instruction's later bytes must stay outside 1 to 0x7F.
bool is_head(std::uint8_t mark) { return mark != 0 && mark < 0x80; }

// A conditional jump or a loop: it goes on at its target or after itself.
bool is_conditional_jump(unsigned id) {
  // A conditional jump missing from this list would be decoded without operands, and its target
  // would be lost.
  switch (id) {
    case X86_INS_JAE:
    case X86_INS_JA:
    case X86_INS_JBE:
    case X86_INS_JB:
    case X86_INS_JCXZ:
    case X86_INS_JECXZ:
    case X86_INS_JRCXZ:
    case X86_INS_JE:
    case X86_INS_JNE:
    case X86_INS_JGE:
    case X86_INS_JG:
    case X86_INS_JLE:
    case X86_INS_JL:
    case X86_INS_JNO:
    case X86_INS_JO:
    case X86_INS_JNP:
    case X86_INS_JP:
    case X86_INS_JNS:
    case X86_INS_JS:
    case X86_INS_LOOP:
    case X86_INS_LOOPE:
    case X86_INS_LOOPNE:
      return true;
    default:
      return false;
  }
}

// Whether classifying an instruction with this id reads its operands: jumps
// and calls, conditional or not.
bool reads_operands(unsigned id) {
  // This must cover each id whose operands classify looks at, as others arrive there with an empty
  // operand list.
  return id == X86_INS_JMP || id == X86_INS_CALL || is_conditional_jump(id);
}

// Sorts `keys`, each below 2^bits, in ascending order: a pass per 11 bits,
// linear where the hundreds of thousands of targets of a large program would
// take a comparison sort many times as long.
void radix_sort(std::vector<std::uint64_t>& keys, unsigned bits) {
  constexpr unsigned digit = 11;
  std::vector<std::uint64_t> other(keys.size());
  for (unsigned shift = 0; shift < bits; shift += digit) {
    std::vector<std::size_t> place((1u << digit) + 1, 0);
    for (std::uint64_t key : keys) ++place[((key >> shift) & ((1u << digit) - 1)) + 1];
    for (std::size_t i = 1; i < place.size(); ++i) place[i] += place[i - 1];
    for (std::uint64_t key : keys) other[place[(key >> shift) & ((1u << digit) - 1)]++] = key;
    keys.swap(other);
  }
}

}  // namespace

FlowDisassembler::FlowDisassembler(const ProgramBytes& bytes, int bits, std::vector<ea_t> no_return,
                                   bool calls_leave)
    : bytes_(bytes),
      brief_(bits),
      decoder_(bits),
      lookback_(bits),
      no_return_(std::move(no_return)),
      calls_leave_(calls_leave),
      parts_(1) {}

bool FlowDisassembler::decode_function(ea_t start, ea_t end, std::span<const ea_t> entries) {
  const ByteRegion* region = bytes_.code_at(start);
  if (end <= start || !region || end > region->end())
    throw std::logic_error("function " + hex(start) + ".." + hex(end) +
                           " is not inside one executable region");
  start_ = start;
  size_ = end - start;
  code_ = region->bytes.subspan(static_cast<std::size_t>(start - region->start));
  // Every mark is clear between decodings: a function of millions of bytes
  // whose flow reaches a few costs what it reaches.
  if (marks_.size() < size_) marks_.resize(size_, unvisited);
  insns_.clear();
  table_targets_.clear();
  clean_ = true;
  // The flow from the start is decoded first, so that it wins over any
  // other entry that would read the same bytes differently.
  work_.clear();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (*it - start < size_) work_.push_back(*it - start);
  work_.push_back(0);
  while (!work_.empty()) {
    const std::uint32_t offset = work_.back();
    work_.pop_back();
    follow(offset);
  }

  Part& part = parts_.back();
  std::vector<Head>& heads = part.heads;
  Decoded decoded{parts_.size() - 1, heads.size(), 0, part.crefs.size(), 0, part.outside.size(), 0};
  // Ordinary flow first, then the jump or call target: the order in which a
  // disassembler lists the references from an instruction.
  for (const Insn& insn : insns_) {
    const ea_t from = start + insn.offset;
    const std::uint32_t next = insn.offset + insn.size;
    if ((insn.kind & flows) && next < size_ && is_head(marks_[next]))
      part.crefs.emplace_back(from, start + next);
    if (insn.kind & has_target)
      reference(from, insn.target, insn.kind & calls,
                (insn.kind & calls) && insn.target != from + insn.size);
    if (insn.kind & has_table)
      for (std::uint32_t i = 0; i < insn.table_count; ++i)
        reference(from, table_targets_[insn.table_begin + i]);
  }
  decoded.cref_end = part.crefs.size();
  decoded.outside_end = part.outside.size();

  // A code head per instruction, a data head per run of bytes between them:
  // found by a walk over the marks where the flow reached much of the range,
  // else from the instructions in address order.
  std::uint32_t offset = 0;
  if (size_ / 64 <= insns_.size()) {
    kinds_.resize(size_);
    for (const Insn& insn : insns_) kinds_[insn.offset] = insn.kind;
    while (offset < size_) {
      const std::uint8_t mark = marks_[offset];
      if (is_head(mark)) {
        heads.push_back({start + offset, mark, true, kinds_[offset]});
        offset += mark;
        continue;
      }
      const std::uint32_t gap = offset;
      while (offset < size_ && marks_[offset] == unvisited) ++offset;
      heads.push_back({start + gap, offset - gap, false, 0});
    }
    std::memset(marks_.data(), unvisited, size_);
  } else {
    std::sort(insns_.begin(), insns_.end(),
              [](const Insn& a, const Insn& b) { return a.offset < b.offset; });
    for (const Insn& insn : insns_) {
      if (offset < insn.offset) heads.push_back({start + offset, insn.offset - offset, false, 0});
      heads.push_back({start + insn.offset, insn.size, true, insn.kind});
      offset = insn.offset + insn.size;
      std::memset(&marks_[insn.offset], unvisited, insn.size);
    }
    if (offset < size_) heads.push_back({start + offset, size_ - offset, false, 0});
  }
  decoded.head_end = heads.size();
  decoded_[start] = decoded;
  return clean_;
}

void FlowDisassembler::reserve(std::uint64_t code_bytes) {
  // Room that is never written costs address space only.
  Part& part = parts_.back();
  part.heads.reserve(part.heads.size() + code_bytes / 3);
  part.crefs.reserve(part.crefs.size() + code_bytes / 3);
  part.outside.reserve(part.outside.size() + code_bytes / 16);
}

const FlowDisassembler::Decoded& FlowDisassembler::decoded(ea_t function) const {
  auto found = decoded_.find(function);
  if (found == decoded_.end()) throw std::logic_error("no function decoded at " + hex(function));
  return found->second;
}

void FlowDisassembler::forget(ea_t function) {
  const Decoded& d = decoded(function);
  Part& part = parts_.back();
  if (d.part != parts_.size() - 1 || d.head_end != part.heads.size() ||
      d.cref_end != part.crefs.size() || d.outside_end != part.outside.size() ||
      (d.part == taken_part_ && d.outside_begin < outside_taken_))
    throw std::logic_error("only the function decoded last can be forgotten");
  part.heads.resize(d.head_begin);
  part.crefs.resize(d.cref_begin);
  part.outside.resize(d.outside_begin);
  decoded_.erase(function);
}

ea_t FlowDisassembler::flow_end(ea_t function) const {
  // A function left with nothing to decode (corrupt input) reached nothing.
  auto found = decoded_.find(function);
  if (found == decoded_.end()) return function;
  const Decoded& d = found->second;
  const std::vector<Head>& heads = parts_[d.part].heads;
  for (std::size_t i = d.head_end; i > d.head_begin; --i)
    if (heads[i - 1].code) return heads[i - 1].ea + heads[i - 1].size;
  return function;
}

void FlowDisassembler::cut(ea_t function, ea_t end) {
  auto found = decoded_.find(function);
  if (found == decoded_.end() || end < flow_end(function))
    throw std::logic_error("function " + hex(function) + " cut before the end of its flow");
  Decoded& d = found->second;
  std::vector<Head>& heads = parts_[d.part].heads;
  while (d.head_end > d.head_begin && heads[d.head_end - 1].ea >= end) --d.head_end;
  if (d.head_end > d.head_begin) {
    Head& last = heads[d.head_end - 1];
    last.size = std::min<std::uint32_t>(last.size, end - last.ea);
  }
}

std::span<const FlowDisassembler::Leaving> FlowDisassembler::references_out(ea_t function) const {
  const Decoded& d = decoded(function);
  return std::span<const Leaving>(parts_[d.part].outside)
      .subspan(d.outside_begin, d.outside_end - d.outside_begin);
}

void FlowDisassembler::reference(ea_t from, ea_t to, bool call, bool called) {
  // A call leads to a function: to another one where its own flow did not
  // reach the target (a function whose end is not known may hold the start of
  // the next one).
  if (to - start_ >= size_ || (call && calls_leave_ && !is_head(marks_[to - start_])))
    parts_.back().outside.push_back({from, to, called});
  else if (is_head(marks_[to - start_]))
    parts_.back().crefs.emplace_back(from, to);
}

FlowDisassembler::Reach FlowDisassembler::reach(ea_t function, ea_t ea) const {
  auto found = decoded_.find(function);
  if (found == decoded_.end()) return Reach::not_reached;
  const Decoded& d = found->second;
  const std::vector<Head>& heads = parts_[d.part].heads;
  auto begin = heads.begin() + static_cast<std::ptrdiff_t>(d.head_begin);
  auto end = heads.begin() + static_cast<std::ptrdiff_t>(d.head_end);
  auto it = std::upper_bound(begin, end, ea, [](ea_t a, const Head& h) { return a < h.ea; });
  if (it == begin) return Reach::not_reached;
  --it;
  if (ea - it->ea >= it->size || !it->code) return Reach::not_reached;
  return it->ea == ea ? Reach::code_head : Reach::inside_instruction;
}

void FlowDisassembler::absorb(FlowDisassembler&& other) {
  const auto reported = [](const FlowDisassembler& f) {
    return f.taken_part_ != 0 || f.outside_taken_ != 0;
  };
  if (reported(*this) || reported(other) ||
      (!decoded_.empty() && !other.decoded_.empty() &&
       other.decoded_.begin()->first <= decoded_.rbegin()->first))
    throw std::logic_error("decoded functions absorbed out of order");
  // The other's buffers are taken over as they are, not copied: later
  // decodings go to a part of this one's own after them.
  const std::size_t first = parts_.size();
  for (Part& part : other.parts_) parts_.push_back(std::move(part));
  parts_.emplace_back();
  for (auto [start, d] : other.decoded_) {
    d.part += first;
    decoded_.emplace_hint(decoded_.end(), start, d);
  }
  other.decoded_.clear();
  other.parts_.assign(1, Part{});
}

std::vector<FlowDisassembler::Target> FlowDisassembler::take_targets_out() {
  // Each target as its address, then 0 when called: ascending, a target's
  // first is its called one if there is one.
  std::vector<std::uint64_t> keys;
  for (;; ++taken_part_, outside_taken_ = 0) {
    const std::vector<Leaving>& outside = parts_[taken_part_].outside;
    for (; outside_taken_ < outside.size(); ++outside_taken_) {
      const Leaving& out = outside[outside_taken_];
      keys.push_back(std::uint64_t{out.to} << 1 | (out.called ? 0 : 1));
    }
    if (taken_part_ + 1 == parts_.size()) break;
  }
  radix_sort(keys, 1 + 8 * sizeof(ea_t));
  std::vector<Target> targets;
  for (std::uint64_t key : keys) {
    const ea_t ea = static_cast<ea_t>(key >> 1);
    if (targets.empty() || targets.back().ea != ea) targets.push_back({ea, (key & 1) == 0});
  }
  return targets;
}

bool FlowDisassembler::may_start_function(ea_t function, ea_t ea, bool called) const {
  const Decoded& d = decoded(function);
  const std::vector<Head>& heads = parts_[d.part].heads;
  auto begin = heads.begin() + static_cast<std::ptrdiff_t>(d.head_begin);
  auto end = heads.begin() + static_cast<std::ptrdiff_t>(d.head_end);
  auto it = std::lower_bound(begin, end, ea, [](const Head& h, ea_t a) { return h.ea < a; });
  if (it == begin || it == end || it->ea != ea || !it->code) return false;
  const Head& before = *std::prev(it);
  if (!called) return before.code && (before.kind & padding) && ea % 16 == 0;
  if (!before.code) return true;
  return (before.kind & (calls | padding)) || !(before.kind & flows);
}

void FlowDisassembler::write(Database& db) {
  if (db.head_count() != 0)
    throw std::logic_error("decoded functions written to a database that has heads");
  // Whether a reference that leaves its function leads to a code head: the
  // heads written are all there are, so their map answers as the database
  // would, without a search per reference.
  CodeHeadMap code_heads(bytes_);
  for (const auto& [start, d] : decoded_)
    for (const Head& h :
         std::span(parts_[d.part].heads).subspan(d.head_begin, d.head_end - d.head_begin)) {
      db.add_head(h.ea, h.size, h.code);
      if (h.code) code_heads.add(h.ea);
    }
  for (const auto& [start, d] : decoded_)
    for (const auto& [from, to] :
         std::span(parts_[d.part].crefs).subspan(d.cref_begin, d.cref_end - d.cref_begin))
      db.add_cref(from, to);
  for (const auto& [start, d] : decoded_)
    for (const Leaving& out : references_out(start))
      if (code_heads.has(out.to)) db.add_cref(out.from, out.to);
}

void FlowDisassembler::follow(std::uint32_t offset) {
  run_length_ = 0;
  // Whether the instructions since the last call are padding only.
  bool after_call = false;
  BriefInstruction insn;
  while (offset < size_ && marks_[offset] == unvisited) {
    const std::span<const std::uint8_t> code = code_.subspan(offset);
    const ea_t address = start_ + offset;
    if (!brief_.decode(code, address, insn)) {
      clean_ = false;
      return;
    }
    // A jump through memory needs its details, as does any branch whose
    // operands the brief decoder does not know.
    const cs_insn* detailed = nullptr;
    if (reads_operands(insn.id) &&
        !(insn.operands_known && (insn.relative || insn.id != X86_INS_JMP))) {
      detailed = decoder_.decode(code, address);
      if (!detailed) {
        clean_ = false;
        return;
      }
    }
    const std::uint32_t size = insn.size;
    // An instruction that runs past the function's end would cover the start
    // of the next one, and a shorter reading of its cut bytes would be wrong.
    // One that would cover bytes already decoded as others: the two readings
    // cannot both execute; keep the first.
    bool fits = size <= size_ - offset;
    for (std::uint32_t i = 1; fits && i < size; ++i) fits = marks_[offset + i] == unvisited;
    if (!fits) {
      clean_ = false;
      return;
    }
    marks_[offset] = static_cast<std::uint8_t>(size);
    std::memset(&marks_[offset + 1], tail, size - 1);
    Insn record{offset, static_cast<std::uint8_t>(size), 0, 0, 0, 0};
    classify(insn, detailed, record);
    if (insn.id == X86_INS_NOP || insn.id == X86_INS_INT3) record.kind |= padding;
    insns_.push_back(record);
    if (!(record.kind & flows)) return;
    if (insn.id == X86_INS_CALL)
      after_call = true;
    else if (insn.id != X86_INS_NOP && insn.id != X86_INS_INT3)
      after_call = false;
    run_[run_length_++ % run_capacity] = address;
    offset += size;
  }
  if (offset >= size_ ? !after_call : marks_[offset] == tail) clean_ = false;
}

void FlowDisassembler::classify(const BriefInstruction& insn, const cs_insn* detailed,
                                Insn& record) {
  // The lone immediate operand of a jump or call: its target.
  bool immediate = false;
  std::int64_t target = 0;
  if (detailed) {
    const cs_x86& x86 = detailed->detail->x86;
    immediate = x86.op_count == 1 && x86.operands[0].type == X86_OP_IMM;
    if (immediate) target = x86.operands[0].imm;
  } else if (insn.relative) {
    immediate = true;
    target = insn.target;
  }
  switch (insn.id) {
    case X86_INS_RET:
    case X86_INS_RETF:
    case X86_INS_RETFQ:
    case X86_INS_IRET:
    case X86_INS_IRETD:
    case X86_INS_IRETQ:
    case X86_INS_HLT:
    case X86_INS_UD0:
    case X86_INS_UD2:
    case X86_INS_UD2B:
    case X86_INS_SYSRET:
    case X86_INS_SYSEXIT:
    case X86_INS_LJMP:
      return;
    case X86_INS_JMP:
      if (immediate)
        set_target(record, target);
      else if (!follow_slot(*detailed, record))
        read_jump_table(*detailed, record);
      return;
    case X86_INS_CALL:
      record.kind = calls;
      if (immediate) set_target(record, target);
      if (!(record.kind & has_target) ||
          !std::binary_search(no_return_.begin(), no_return_.end(), record.target))
        record.kind |= flows;
      return;
    default:
      record.kind = flows;
      if (is_conditional_jump(insn.id) && immediate) set_target(record, target);
      return;
  }
}

void FlowDisassembler::set_target(Insn& record, std::int64_t target) {
  // A target outside the address space is dropped, and the instruction then counts as having none.
  if (target < 0 || target >= std::int64_t{BADADDR}) return;
  record.kind |= has_target;
  record.target = static_cast<ea_t>(target);
  const ea_t offset = record.target - start_;
  // With calls_leave_ a call's target is recorded but not decoded from here; reference later finds
  // whether the function's own flow reached it.
  if (!(calls_leave_ && (record.kind & calls)) && offset < size_ && marks_[offset] == unvisited)
    work_.push_back(offset);
}

bool FlowDisassembler::follow_slot(const cs_insn& insn, Insn& record) {
  // A jump through a fixed slot (a GOT entry) whose stored value points back
  // into this function: a lazily bound PLT stub, whose slot holds the address
  // of its own binding code until the first call has been resolved.
  const cs_x86_op& op = insn.detail->x86.operands[0];
  // An index, a segment or a base other than RIP would make the address depend on run-time values.
  if (insn.detail->x86.op_count != 1 || op.type != X86_OP_MEM || op.mem.index != X86_REG_INVALID ||
      op.mem.segment != X86_REG_INVALID)
    return false;
  std::uint64_t slot = static_cast<std::uint64_t>(op.mem.disp);
  if (op.mem.base == X86_REG_RIP)
    slot += insn.address + insn.size;
  else if (op.mem.base != X86_REG_INVALID)
    return false;
  const unsigned pointer_size = static_cast<unsigned>(decoder_.bits() / 8);
  if (pointer_size == 4) slot &= 0xFFFFFFFF;
  std::span<const std::uint8_t> raw = bytes_.read(slot, pointer_size);
  if (raw.empty()) return false;
  std::uint64_t value = 0;
  // The stored pointer is little-endian: the bytes 36 10 00 00 give 0x1036.
  for (unsigned i = 0; i < pointer_size; ++i) value |= std::uint64_t{raw[i]} << (8 * i);
  // A value pointing elsewhere returns false, which leaves the jump to the table search.
  if (value < start_ || value - start_ >= size_) return false;
  set_target(record, static_cast<std::int64_t>(value));
  return true;
}

void FlowDisassembler::read_jump_table(const cs_insn& insn, Insn& record) {
  const std::size_t count = std::min(run_length_, run_capacity);
  std::uint64_t run[run_capacity];
  // The ring is unrolled oldest first. With a capacity of 8, say, and 10 instructions seen,
  // copying starts at slot 2.
  for (std::size_t i = 0; i < count; ++i) run[i] = run_[(run_length_ - count + i) % run_capacity];
  const std::vector<std::uint64_t> targets =
      jump_table_targets(lookback_, bytes_, std::span<const std::uint64_t>(run, count), insn);
  // Without targets the jump simply ends the flow; this does not count against a clean decoding.
  if (targets.empty()) return;
  record.kind |= has_table;
  record.table_begin = static_cast<std::uint32_t>(table_targets_.size());
  for (std::uint64_t target : targets) {
    if (target >= BADADDR) continue;
    const ea_t ea = static_cast<ea_t>(target);
    // Targets outside the function are kept too, since reference sorts them out; only those inside
    // are queued.
    table_targets_.push_back(ea);
    const ea_t offset = ea - start_;
    if (offset < size_ && marks_[offset] == unvisited) work_.push_back(offset);
  }
  // The count comes from the vector, not from targets, because entries beyond the address space
  // were skipped.
  record.table_count = static_cast<std::uint32_t>(table_targets_.size()) - record.table_begin;
}

}  // namespace brenk
