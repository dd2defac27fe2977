/*
 * Collects the start addresses the dynamic segment names for startup and shutdown code. One pass
 * over the dynamic entries emits DT_INIT and DT_FINI at once but only notes where the three arrays
 * and the RELA table lie, since their address and size tags may come in any order. On 64-bit
 * images the relocations that hit those arrays are then gathered into a map, and each array slot
 * takes its value from that map or, when no relocation binds it, from the image bytes.
 */
#include "elf/init_functions.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <unordered_map>

#include "common/hex.hpp"
#include "elf/byte_reader.hpp"

namespace brenk {
namespace {

struct Array {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// What the loader stores in the slots that x86-64 RELA relocations bind: a
// relative relocation's addend, or nothing known for any other type. The
// bytes of such a slot in the file are not used.
using RelaSlots = std::unordered_map<std::uint64_t, std::optional<std::uint64_t>>;

// One unsigned comparison checks both ends: an address below the array wraps to a huge difference
// and fails. With address 0x1000 and size 0x10, 0x1008 gives 8 and is inside, while 0xFF8 wraps
// and is not. An array of size 0 contains nothing.
bool inside(const Array& array, std::uint64_t address) {
  return address - array.address < array.size;
}

// The relocated slots of `table` that lie in one of `arrays`.
RelaSlots read_rela_slots(const Array& table, const ProgramBytes& bytes,
                          std::initializer_list<const Array*> arrays) {
  constexpr std::uint64_t entry_size = 24, relative = 8;  // R_X86_64_RELATIVE
  RelaSlots slots;
  ByteReader in(bytes.read(table.address, table.size));
  while (in.remaining() >= entry_size) {
    // The three reads follow the field order of a RELA entry and must all happen before the filter
    // below, so that a skipped entry is still consumed whole.
    const std::uint64_t offset = in.u64(), info = in.u64(), addend = in.u64();
    if (std::none_of(arrays.begin(), arrays.end(),
                     [offset](const Array* a) { return inside(*a, offset); }))
      continue;
    // The low 32 bits of info hold the relocation type, the high ones the symbol. As emplace keeps
    // an existing key, the first relocation of a slot wins.
    if ((info & 0xFFFFFFFF) == relative)
      slots.emplace(offset, addend);
    else
      slots.emplace(offset, std::nullopt);
  }
  return slots;
}

void add_entries(const Array& array, const ProgramBytes& bytes, unsigned pointer_size,
                 const RelaSlots& relocated, std::vector<InitFunction>& out) {
  if (array.address == 0 || array.size == 0) return;
  std::span<const std::uint8_t> slots = bytes.read(array.address, array.size);
  const std::uint64_t all_ones = pointer_size == 8 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  ByteReader in(slots);
  // The slot address advances in step with the reader because the relocations are looked up by
  // address, not by index. A last slot shorter than a pointer is not read.
  for (std::uint64_t slot = array.address; in.remaining() >= pointer_size; slot += pointer_size) {
    std::uint64_t value = in.fixed(pointer_size);
    if (auto it = relocated.find(slot); it != relocated.end()) {
      // The slot is bound to something whose address is not known here, so its file bytes must not
      // be taken for a function.
      if (!it->second) continue;
      value = *it->second;
    }
    if (value != 0 && value != all_ones) out.push_back({value, {}});
  }
}

}  // namespace

std::vector<InitFunction> read_init_functions(const ElfImage& image, const ProgramBytes& bytes) {
  std::vector<InitFunction> functions;
  const GElf_Phdr* dynamic = image.dynamic_segment();
  if (!dynamic) return functions;
  const unsigned pointer_size = static_cast<unsigned>(image.bits() / 8);
  // Taking the smaller of the two sizes keeps the read to bytes that are both in the file and
  // loaded.
  ByteReader in(image.file_bytes(dynamic->p_offset, std::min(dynamic->p_filesz, dynamic->p_memsz),
                                 "the dynamic segment at " + hex(dynamic->p_vaddr)));
  Array preinit, init, fini, rela;
  while (in.remaining() >= 2 * pointer_size) {
    const std::uint64_t tag = in.fixed(pointer_size);
    const std::uint64_t value = in.fixed(pointer_size);
    if (tag == DT_NULL) break;
    switch (tag) {
      case DT_INIT:
        functions.push_back({value, "_init"});
        break;
      case DT_FINI:
        functions.push_back({value, "_fini"});
        break;
      case DT_PREINIT_ARRAY:
        preinit.address = value;
        break;
      case DT_PREINIT_ARRAYSZ:
        preinit.size = value;
        break;
      case DT_INIT_ARRAY:
        init.address = value;
        break;
      case DT_INIT_ARRAYSZ:
        init.size = value;
        break;
      case DT_FINI_ARRAY:
        fini.address = value;
        break;
      case DT_FINI_ARRAYSZ:
        fini.size = value;
        break;
      case DT_RELA:
        rela.address = value;
        break;
      case DT_RELASZ:
        rela.size = value;
        break;
      default:
        break;
    }
  }
  // i386 programs use REL relocations, whose addends are the slots' own bytes.
  const RelaSlots relocated =
      pointer_size == 8 ? read_rela_slots(rela, bytes, {&preinit, &init, &fini}) : RelaSlots{};
  // This order fixes the order of the result: pre-init, init, then fini entries, after any DT_INIT
  // and DT_FINI.
  for (const Array* array : {&preinit, &init, &fini})
    add_entries(*array, bytes, pointer_size, relocated, functions);
  return functions;
}

}  // namespace brenk
