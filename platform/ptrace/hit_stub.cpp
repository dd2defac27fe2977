#include "ptrace/hit_stub.hpp"

#include <cpuid.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "ptrace/block_entry.hpp"
#include "ptrace/hit_ring_layout.hpp"

namespace brenk {

namespace {

using Code = std::vector<std::uint8_t>;

void put64(Code& code, std::uint64_t value) {
  put32(code, static_cast<std::uint32_t>(value));
  put32(code, static_cast<std::uint32_t>(value >> 32));
}

// Appends `bytes` whose last four are a displacement to `target`, relative to
// the end of the instruction (placed at `base` + its offset in `code`).
void put_relative(Code& code, std::uint64_t base, std::initializer_list<std::uint8_t> bytes,
                  std::uint64_t target, std::size_t trailing = 0) {
  code.insert(code.end(), bytes);
  std::uint64_t end = base + code.size() + 4 + trailing;
  auto rel = static_cast<std::int64_t>(target - end);
  if (!fits_int32(rel)) throw std::runtime_error("hit recorder: ring out of reach");
  put32(code, static_cast<std::uint32_t>(rel));
}

void patch_rel32(Code& code, std::size_t at, std::uint64_t base, std::uint64_t target) {
  auto rel = static_cast<std::int32_t>(static_cast<std::int64_t>(target - (base + at + 4)));
  std::memcpy(code.data() + at, &rel, 4);
}

constexpr std::uint64_t user_space_end = std::uint64_t{1} << 47;

// The processor has PREFETCHW (CPUID 0x80000001, ECX bit 8).
bool has_prefetchw() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 8)) != 0;
}

}  // namespace

// Offsets of the thread-pointer load, checked when the code is built.
const std::size_t HitRecorder::thread_pointer_load = 93;
const std::size_t HitRecorder::thread_pointer_load_size = 9;

std::vector<std::uint8_t> HitRecorder::code(std::uint64_t at, std::uint64_t ring,
                                            std::uint64_t capacity) {
  if (capacity == 0 || (capacity & (capacity - 1)) != 0 || capacity >= (std::uint64_t{1} << 31))
    throw std::runtime_error("hit recorder: the ring's capacity must be a power of two");
  const std::uint64_t head = ring + hit_ring::head_offset;
  const std::uint64_t tail = ring + hit_ring::tail_offset;
  const std::uint64_t tail_futex = ring + hit_ring::tail_futex_offset;
  const std::uint64_t sleepers = ring + hit_ring::sleepers_offset;
  const std::uint64_t slots = ring + hit_ring::slots_offset;
  const auto cap = static_cast<std::uint32_t>(capacity);

  Code c;
  // rax = n - tail, compared with the capacity: how full the ring is for slot n (rcx).
  auto room_check = [&] {
    c.insert(c.end(), {0x48, 0x89, 0xC8});                  // mov rax, rcx
    put_relative(c, at, {0x48, 0x2B, 0x05}, tail);          // sub rax, [tail]
    c.insert(c.end(), {0x48, 0x3D});                        // cmp rax, capacity
    put32(c, cap);
  };
  c.insert(c.end(), {0x9C, 0x51, 0x52, 0x56});              // pushfq; push rcx, rdx, rsi
  c.insert(c.end(), {0x48, 0x89, 0xC6});                    // mov rsi, rax (the block)
  c.insert(c.end(), {0xB9, 0x01, 0x00, 0x00, 0x00});        // mov ecx, 1
  put_relative(c, at, {0xF0, 0x48, 0x0F, 0xC1, 0x0D}, head);  // lock xadd [head], rcx
  const std::size_t check = c.size();
  room_check();
  c.insert(c.end(), {0x0F, 0x83});                          // jae full
  const std::size_t to_full = c.size();
  put32(c, 0);
  c.insert(c.end(), {0x48, 0x89, 0xCA});                    // mov rdx, rcx
  c.insert(c.end(), {0x48, 0x81, 0xE2});                    // and rdx, capacity - 1
  put32(c, cap - 1);
  c.insert(c.end(), {0x48, 0xC1, 0xE2, 0x05});              // shl rdx, 5
  put_relative(c, at, {0x48, 0x8D, 0x05}, slots);           // lea rax, [slots]
  c.insert(c.end(), {0x48, 0x01, 0xC2});                    // add rdx, rax
  // The host has read the slots ahead since their last turn: each line must
  // come back from its core before it is written, which the next hit's atomic
  // add would wait for. Asking for the line 16 slots ahead now (several hits'
  // time, as long as such a transfer takes) keeps the adds from waiting.
  if (has_prefetchw()) {
    c.insert(c.end(), {0x0F, 0x0D, 0x8A});                  // prefetchw [rdx+512]
    put32(c, 512);
  } else {
    c.insert(c.end(), {0x0F, 0x1F, 0x80, 0, 0, 0, 0});      // nop dword [rax+0] (7 bytes)
  }
  c.insert(c.end(), {0x48, 0x89, 0x32});                    // mov [rdx], rsi
  c.insert(c.end(), {0x48, 0x89, 0xD6});                    // mov rsi, rdx
  c.insert(c.end(), {0x0F, 0x31});                          // rdtsc
  c.insert(c.end(), {0x48, 0xC1, 0xE2, 0x20});              // shl rdx, 32
  c.insert(c.end(), {0x48, 0x09, 0xD0});                    // or rax, rdx
  c.insert(c.end(), {0x48, 0x89, 0x46, 0x08});              // mov [rsi+8], rax
  if (c.size() != thread_pointer_load) throw std::logic_error("hit recorder: layout moved");
  c.insert(c.end(), {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0});  // mov rax, fs:[0]
  c.insert(c.end(), {0x48, 0x89, 0x46, 0x10});              // mov [rsi+16], rax
  c.insert(c.end(), {0x48, 0xFF, 0xC1});                    // inc rcx
  c.insert(c.end(), {0x48, 0x89, 0x4E, 0x18});              // mov [rsi+24], rcx: whole
  c.insert(c.end(), {0x5E, 0x5A, 0x59, 0x9D, 0xC3});        // pop rsi, rdx, rcx; popfq; ret

  // The ring is full: sleep until the host hands slots back, then look again.
  const std::size_t full = c.size();
  patch_rel32(c, to_full, at, at + full);
  c.insert(c.end(), {0x57, 0x41, 0x52, 0x41, 0x53, 0x56, 0x51});  // push rdi, r10, r11, rsi, rcx
  put_relative(c, at, {0xF0, 0xFF, 0x05}, sleepers);        // lock inc dword [sleepers]
  put_relative(c, at, {0x8B, 0x15}, tail_futex);            // mov edx, [tail_futex]
  room_check();
  c.insert(c.end(), {0x72, 0x00});                          // jb awake
  const std::size_t to_awake = c.size();
  put_relative(c, at, {0x48, 0x8D, 0x3D}, tail_futex);      // lea rdi, [tail_futex]
  c.insert(c.end(), {0x31, 0xF6});                          // xor esi, esi (FUTEX_WAIT)
  c.insert(c.end(), {0x45, 0x31, 0xD2});                    // xor r10d, r10d (no timeout)
  c.insert(c.end(), {0xB8, 0xCA, 0x00, 0x00, 0x00});        // mov eax, SYS_futex
  c.insert(c.end(), {0x0F, 0x05});                          // syscall
  c[to_awake - 1] = static_cast<std::uint8_t>(c.size() - to_awake);
  put_relative(c, at, {0xF0, 0xFF, 0x0D}, sleepers);        // lock dec dword [sleepers]
  c.insert(c.end(), {0x59, 0x5E, 0x41, 0x5B, 0x41, 0x5A, 0x5F});  // pop rcx, rsi, r11, r10, rdi
  c.push_back(0xE9);                                        // jmp check
  put32(c, 0);
  patch_rel32(c, c.size() - 4, at, at + check);
  return c;
}

std::optional<NearJump> near_jump(std::uint64_t from, std::uint64_t to) {
  const auto rel = static_cast<std::int64_t>(to - (from + patch_jump_size));
  if (!fits_int32(rel)) return std::nullopt;
  NearJump jump{0xE9};
  auto rel32 = static_cast<std::uint32_t>(static_cast<std::int32_t>(rel));
  std::memcpy(jump.data() + 1, &rel32, 4);
  return jump;
}

std::optional<std::array<std::uint8_t, short_jump_size>> short_jump(std::uint64_t from,
                                                                    std::uint64_t to) {
  const auto rel = static_cast<std::int64_t>(to - (from + short_jump_size));
  if (rel < short_jump_reach_back || rel > short_jump_reach_on) return std::nullopt;
  return std::array<std::uint8_t, short_jump_size>{0xEB,
                                                   static_cast<std::uint8_t>(rel & 0xFF)};
}

namespace {

enum class Flow {
  runs_on,   // the next instruction follows
  branches,  // a call or conditional branch: the patch ends with it
  leaves,    // an unconditional jump or a return: padding may follow
  never,     // not to be moved: an interrupt, a trap, a halt
};

Flow flow_of(const X86Decoder& decoder, const cs_insn& insn) {
  if (decoder.in_group(insn, CS_GRP_INT) || decoder.in_group(insn, CS_GRP_IRET) ||
      insn.id == X86_INS_UD2 || insn.id == X86_INS_HLT) {
    return Flow::never;
  }
  if (insn.id == X86_INS_JMP || insn.id == X86_INS_RET) return Flow::leaves;
  if (decoder.in_group(insn, CS_GRP_JUMP) || decoder.in_group(insn, CS_GRP_CALL) ||
      decoder.in_group(insn, CS_GRP_RET)) {
    return Flow::branches;
  }
  return Flow::runs_on;
}

// Bytes compilers put between functions, never run.
bool is_padding(const cs_insn& insn) {
  return insn.id == X86_INS_NOP || insn.id == X86_INS_INT3 ||
         (insn.size == 2 && insn.bytes[0] == 0x66 && insn.bytes[1] == 0x90);
}

}  // namespace

std::uint8_t HitStubWriter::flow_of_id(unsigned id, std::span<const std::uint8_t> bytes,
                                       std::uint64_t address, const cs_insn* detailed) const {
  // Capstone's groups belong to the instruction id, whatever its encoding.
  if (id >= flow_by_id_.size()) flow_by_id_.resize(id + 1, 0);
  if (flow_by_id_[id] == 0) {
    if (!detailed) detailed = decoder_.decode(bytes, address);
    if (!detailed || detailed->id != id) return 1 + static_cast<std::uint8_t>(Flow::never);
    flow_by_id_[id] = static_cast<std::uint8_t>(1 + static_cast<std::uint8_t>(flow_of(decoder_, *detailed)));
  }
  return flow_by_id_[id];
}

StubInstruction HitStubWriter::describe(const cs_insn& insn,
                                        std::span<const std::uint8_t> bytes) const {
  StubInstruction out;
  const Flow flow = flow_of(decoder_, insn);
  out.flow = static_cast<std::uint8_t>(flow);
  const cs_x86& x86 = insn.detail->x86;
  out.aimable = (flow == Flow::branches || flow == Flow::leaves) &&
                decoder_.in_group(insn, CS_GRP_BRANCH_RELATIVE) && x86.op_count == 1 &&
                x86.operands[0].type == X86_OP_IMM;
  if (std::optional<PreparedMove> move = relocator_.prepare(insn, bytes.first(insn.size))) {
    out.move = *move;
    out.movable = true;
  }
  out.move.size = insn.size;
  if (out.aimable) out.move.target = static_cast<std::uint64_t>(x86.operands[0].imm);
  return out;
}

CoverEnds HitStubWriter::cover_ends(std::uint64_t block, std::span<const std::uint8_t> bytes,
                                    std::span<const std::uint64_t> starts) const {
  CoverWalk walk;
  walk_cover(block, bytes, starts, CoverEnds::most + 1, walk);
  return walk.ends;
}

void HitStubWriter::walk_cover(std::uint64_t block, std::span<const std::uint8_t> bytes,
                               std::span<const std::uint64_t> starts, std::size_t through,
                               CoverWalk& walk, std::vector<StubInstruction>* instructions) const {
  // A block start inside [from, to) of the block.
  auto holds_start = [&](std::size_t from, std::size_t to) {
    for (std::uint64_t start : starts) {
      if (start >= block + from && start < block + to) return true;
    }
    return false;
  };
  std::size_t offset = walk.offset;
  bool stopped = walk.done;
  while (!stopped && offset < bytes.size() && walk.ends.back() < through) {
    const std::span<const std::uint8_t> rest = bytes.subspan(offset);
    const cs_insn* insn = instructions ? decoder_.decode(rest, block + offset)
                                       : brief_decoder_.decode(rest, block + offset);
    if (!insn || offset + insn->size > CoverEnds::most ||
        holds_start(std::max<std::size_t>(offset, 1), offset + insn->size)) {
      stopped = true;
      break;
    }
    if (walk.past_the_end) {
      if (!is_padding(*insn)) {
        stopped = true;
        break;
      }
    } else {
      const auto flow = static_cast<Flow>(
          flow_of_id(insn->id, rest, block + offset, instructions ? insn : nullptr) - 1);
      if (flow == Flow::never || insn->id == X86_INS_INT3) {
        stopped = true;
        break;
      }
      // A call or a conditional branch ends the last run.
      stopped = flow == Flow::branches;
      walk.past_the_end = flow == Flow::leaves;
    }
    if (instructions) instructions->push_back(describe(*insn, rest));
    offset += insn->size;
    walk.ends.add(offset);
  }
  walk.offset = static_cast<std::uint8_t>(offset);
  walk.done = stopped || offset >= bytes.size();
}

std::optional<HitStub> HitStubWriter::write(std::uint64_t block,
                                            std::span<const std::uint8_t> bytes, std::uint64_t at,
                                            std::uint64_t recorder, std::size_t cover,
                                            const BranchAim& aim) const {
  HitStub stub;
  if (!write_into(stub, block, bytes, {}, at, recorder, cover, aim)) return std::nullopt;
  return stub;
}

bool HitStubWriter::write_into(HitStub& stub, std::uint64_t block,
                               std::span<const std::uint8_t> bytes,
                               std::span<const StubInstruction> known, std::uint64_t at,
                               std::uint64_t recorder, std::size_t cover,
                               const BranchAim& aim) const {
  const auto call_rel = static_cast<std::int64_t>(recorder - (at + 21));
  if (!fits_int32(call_rel) || cover > bytes.size()) return false;

  Code& c = stub.code;
  c.clear();
  stub.boundaries.clear();
  c.insert(c.end(), {0x48, 0x8D, 0x64, 0x24, 0x80});  // lea rsp, [rsp-128]
  c.push_back(0x50);                                  // push rax
  c.insert(c.end(), {0x48, 0xB8});                    // mov rax, block
  put64(c, block);
  c.push_back(0xE8);                                  // call recorder
  put32(c, static_cast<std::uint32_t>(call_rel));
  c.push_back(0x58);                                  // pop rax
  c.insert(c.end(), {0x48, 0x8D, 0xA4, 0x24, 0x80, 0x00, 0x00, 0x00});  // lea rsp, [rsp+128]
  stub.copies_at = c.size();

  // The displaced instructions, one by one, up to the first that goes
  // elsewhere; the padding after it is not copied.
  std::size_t offset = 0;
  bool went_elsewhere = false;
  for (std::size_t n = 0; offset < cover && !went_elsewhere; ++n) {
    StubInstruction decoded;
    if (n < known.size()) {
      decoded = known[n];
    } else {
      const cs_insn* insn = decoder_.decode(bytes.subspan(offset), block + offset);
      if (!insn) return false;
      decoded = describe(*insn, bytes.subspan(offset));
    }
    const std::size_t size = decoded.move.size;
    if (offset + size > cover) return false;
    const bool last = offset + size == cover;
    const auto flow = static_cast<Flow>(decoded.flow);
    const bool transfers = flow == Flow::branches || flow == Flow::leaves;
    const std::uint64_t place = at + c.size();
    std::optional<std::uint64_t> aimed;
    if (aim && decoded.aimable) aimed = aim(decoded.move.target);
    if (!decoded.movable ||
        !InstructionRelocator::place(decoded.move, bytes.subspan(offset, size), block + offset,
                                     place, aimed, moved_) ||
        flow == Flow::never) {
      return false;
    }
    const Relocation& moved = moved_;
    stub.boundaries.emplace_back(c.size(), offset);
    if (!transfers) {
      if (moved.copied == 0) return false;
      // A plain copy: the instruction alone, its jump back left off until the end.
      c.insert(c.end(), moved.code.begin(), moved.code.begin() + moved.copied);
    } else if (moved.code.empty()) {
      // A jump carried out by the pc alone: jump there.
      c.push_back(0xE9);
      auto rel = static_cast<std::int64_t>(moved.resume_at - (at + c.size() + 4));
      if (!fits_int32(rel)) return false;
      put32(c, static_cast<std::uint32_t>(rel));
      went_elsewhere = true;
    } else {
      // A call, a conditional branch, a return: as the relocator wrote it.
      c.insert(c.end(), moved.code.begin(), moved.code.end());
      went_elsewhere = true;
    }
    if (flow == Flow::branches && !last) return false;
    offset += size;
  }
  stub.covered = cover;
  if (!went_elsewhere) {
    stub.boundaries.emplace_back(c.size(), offset);
    c.push_back(0xE9);  // jmp block + covered
    auto rel = static_cast<std::int64_t>(block + offset - (at + c.size() + 4));
    if (!fits_int32(rel)) return false;
    put32(c, static_cast<std::uint32_t>(rel));
  }
  return c.size() <= max_stub_size && at + c.size() <= user_space_end;
}

std::optional<HitStub> HitStubWriter::write_entry(std::uint64_t block,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::uint64_t at, std::uint64_t recorder,
                                                  std::size_t cover, const BranchAim& aim) const {
  std::optional<HitStub> inner =
      write(block, bytes, at + entry_gate::prefix_size, recorder, cover, aim);
  const auto back = static_cast<std::int64_t>(block - (at + entry_gate::prefix_size));
  if (!inner || !fits_int32(back)) return std::nullopt;
  HitStub stub;
  stub.covered = inner->covered;
  Code& c = stub.code;
  c.insert(c.end(), {entry_gate::opcode, entry_gate::open});  // the gate
  c.push_back(0xE9);                                          // jmp block
  put32(c, static_cast<std::uint32_t>(back));
  c.insert(c.end(), inner->code.begin(), inner->code.end());
  stub.copies_at = inner->copies_at + entry_gate::prefix_size;
  // A thread at the gate or the jump back stands before the block.
  stub.boundaries = {{0, 0}, {2, 0}};
  for (const auto& [in_stub, in_block] : inner->boundaries) {
    stub.boundaries.emplace_back(in_stub + entry_gate::prefix_size, in_block);
  }
  return stub;
}

}  // namespace brenk
