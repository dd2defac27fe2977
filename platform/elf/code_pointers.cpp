/*
 * Walks the loaded relocation tables and works out the value that each address-storing entry
 * yields: an addend, plus the symbol's value for the absolute type. The addend comes from the
 * entry itself in RELA tables and from the program's bytes in REL tables. Values that land in
 * executable code are collected, then sorted and stripped of duplicates.
 */
#include "elf/code_pointers.hpp"

#include <algorithm>

#include "elf/table_entries.hpp"

namespace brenk {
namespace {

// Relocation types that store an address: relative (base + addend), the
// IFUNC resolver's (called for the address it returns, itself a function),
// and absolute (symbol + addend). The same numbers on x86-64 and i386.
constexpr std::uint64_t kAbsolute = 1, kRelative = 8;
constexpr std::uint64_t kIrelative64 = 37, kIrelative32 = 42;

}  // namespace

std::vector<std::uint64_t> read_code_pointers(const ElfImage& image, const ProgramBytes& bytes) {
  std::vector<std::uint64_t> targets;
  const unsigned pointer_size = static_cast<unsigned>(image.bits() / 8);
  const std::uint64_t irelative = pointer_size == 8 ? kIrelative64 : kIrelative32;
  const std::uint64_t address_mask = pointer_size == 8 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  for (const ElfSection& section : image.sections()) {
    const GElf_Shdr& h = section.header;
    // Tables without SHF_ALLOC are not loaded with the program, so the dynamic loader does not
    // apply them.
    if ((h.sh_type != SHT_RELA && h.sh_type != SHT_REL) || !(h.sh_flags & SHF_ALLOC)) continue;
    const bool rela = h.sh_type == SHT_RELA;
    const std::size_t count = table_entry_count(image, section, rela ? ELF_T_RELA : ELF_T_REL);
    if (count == 0) continue;
    Elf_Data* data = image.data(section);
    const ElfSection* symbols = image.section_at(h.sh_link);
    if (symbols && symbols->header.sh_type != SHT_DYNSYM && symbols->header.sh_type != SHT_SYMTAB)
      symbols = nullptr;
    // Without a usable symbol table the count is 0, so the index test below rejects a nonzero
    // index before gelf_getsym sees the null data.
    const std::size_t symbol_count = symbols ? table_entry_count(image, *symbols, ELF_T_SYM) : 0;
    Elf_Data* symbol_data = symbols ? image.data(*symbols) : nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      auto [offset, info, addend] = read_relocation(image, section, data, i);
      const std::uint64_t type = GELF_R_TYPE(info);
      if (type != kRelative && type != irelative && type != kAbsolute) continue;
      if (!rela) {
        // A REL relocation's addend is what the slot holds in the file.
        std::span<const std::uint8_t> slot = bytes.read(offset, pointer_size);
        if (slot.empty()) continue;
        // Little-endian: 10 80 04 08 gives 0x08048010. The bytes are ORed in, so addend has to be
        // 0 before this loop.
        for (unsigned b = 0; b < pointer_size; ++b) addend |= std::uint64_t{slot[b]} << (8 * b);
      }
      std::uint64_t target = addend;
      if (type == kAbsolute) {
        const std::size_t index = GELF_R_SYM(info);
        if (index != 0) {
          GElf_Sym sym;
          if (index >= symbol_count || !gelf_getsym(symbol_data, static_cast<int>(index), &sym) ||
              sym.st_shndx == SHN_UNDEF)
            continue;
          target += sym.st_value;
        }
      }
      // Sums wrap at the pointer size: on i386, 0x08048010 + 0xFFFFFFF0 comes to 0x08048000.
      target &= address_mask;
      if (bytes.code_at(target)) targets.push_back(target);
    }
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

}  // namespace brenk
