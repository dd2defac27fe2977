#include "elf/plt_stubs.hpp"

#include <optional>

namespace brenk {
namespace {

struct PltSection {
  const char* name;
  std::uint64_t default_stub_size;
};
constexpr PltSection plt_sections[] = {{".plt", 16}, {".plt.sec", 16}, {".plt.got", 8}};

// The address the memory operand of `jump` reads, when it is a slot address:
// rip-relative (x86-64), absolute, or relative to the GOT pointer in ebx (i386 PIC).
std::optional<std::uint64_t> slot_of(const cs_insn& jump, int bits, std::uint64_t got) {
  const x86_op_mem& mem = jump.detail->x86.operands[0].mem;
  if (mem.index != X86_REG_INVALID || mem.segment != X86_REG_INVALID) return std::nullopt;
  const std::uint64_t disp = static_cast<std::uint64_t>(mem.disp);
  const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  if (mem.base == X86_REG_RIP) return (jump.address + jump.size + disp) & mask;
  if (mem.base == X86_REG_INVALID) return disp & mask;
  if (mem.base == X86_REG_EBX && bits == 32 && got != 0) return (got + disp) & mask;
  return std::nullopt;
}

// The stubs of one section, or nothing when one of them does not decode up to
// an unconditional jump (then the entry size is not the stub size).
std::optional<std::vector<PltStub>> cut_stubs(
    const ByteRegion& region, std::uint64_t stub_size, InstructionDecoder& decoder,
    std::uint64_t got, const std::unordered_map<std::uint64_t, std::string>& slots) {
  std::vector<PltStub> stubs;
  for (std::uint64_t start = region.start; start < region.end(); start += stub_size) {
    auto stub = region.bytes.subspan(static_cast<std::size_t>(start - region.start),
                                     static_cast<std::size_t>(stub_size));
    PltStub found{start, start + stub_size, {}};
    bool jumps = false;
    for (std::uint64_t offset = 0; offset < stub_size && !jumps;) {
      const cs_insn* insn =
          decoder.decode(stub.subspan(static_cast<std::size_t>(offset)), start + offset);
      if (!insn) return std::nullopt;
      offset += insn->size;
      if (insn->id != X86_INS_JMP) continue;
      jumps = true;
      if (insn->detail->x86.op_count == 1 && insn->detail->x86.operands[0].type == X86_OP_MEM)
        if (auto slot = slot_of(*insn, decoder.bits(), got))
          if (auto it = slots.find(*slot); it != slots.end()) found.name = it->second;
    }
    if (!jumps) return std::nullopt;
    stubs.push_back(std::move(found));
  }
  return stubs;
}

}  // namespace

std::vector<PltStub> find_plt_stubs(const ElfImage& image, const ProgramBytes& bytes,
                                    InstructionDecoder& decoder,
                                    const std::unordered_map<std::uint64_t, std::string>& slots) {
  // On i386, PIC stubs address slots from the GOT pointer: the start of .got.plt.
  std::uint64_t got = 0;
  for (const char* name : {".got.plt", ".got"})
    if (const ElfSection* s = image.find_section(name); s && s->mapped) {
      got = s->address;
      break;
    }

  std::vector<PltStub> stubs;
  for (const PltSection& wanted : plt_sections) {
    const ElfSection* section = image.find_section(wanted.name);
    if (!section || !section->executable()) continue;
    const ByteRegion* region = bytes.code_at(section->address);
    if (!region || region->start != section->address ||
        region->bytes.size() != section->header.sh_size)
      continue;
    std::uint64_t stub_size = section->header.sh_entsize;
    if (stub_size < 2 || stub_size > 64 || region->bytes.size() % stub_size != 0)
      stub_size = wanted.default_stub_size;
    if (region->bytes.size() % stub_size != 0) continue;
    if (auto found = cut_stubs(*region, stub_size, decoder, got, slots))
      stubs.insert(stubs.end(), std::make_move_iterator(found->begin()),
                   std::make_move_iterator(found->end()));
  }
  return stubs;
}

}  // namespace brenk
