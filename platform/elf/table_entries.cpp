/*
 * Counts and reads ELF table entries through libelf's gelf layer, so 32-bit and 64-bit files take
 * the same path, and reports corrupt tables through the image.
 */
#include "elf/table_entries.hpp"

namespace brenk {

std::size_t table_entry_count(const ElfImage& image, const ElfSection& section, Elf_Type type) {
  const std::size_t entry_size = gelf_fsize(image.elf(), type, 1, EV_CURRENT);
  // The zero test also protects the division below.
  if (entry_size == 0 || section.header.sh_entsize != entry_size)
    image.fail(ElfImage::describe(section) + " has a corrupt entry size");
  return static_cast<std::size_t>(section.header.sh_size / entry_size);
}

RelocationEntry read_relocation(const ElfImage& image, const ElfSection& section, Elf_Data* data,
                                std::size_t index) {
  if (section.header.sh_type == SHT_RELA) {
    GElf_Rela r;
    if (!gelf_getrela(data, static_cast<int>(index), &r))
      image.fail("corrupt relocations in " + ElfImage::describe(section));
    // A negative addend wraps to its two's complement: -4 becomes 0xFFFFFFFFFFFFFFFC, which still
    // adds correctly modulo 2^64.
    return {r.r_offset, r.r_info, static_cast<std::uint64_t>(r.r_addend)};
  }
  GElf_Rel r;
  if (!gelf_getrel(data, static_cast<int>(index), &r))
    image.fail("corrupt relocations in " + ElfImage::describe(section));
  return {r.r_offset, r.r_info, 0};
}

}  // namespace brenk
