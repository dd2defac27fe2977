// Reading the fixed-size entries of an ELF file's tables: how many a table
// section holds, and its relocations one by one.
#pragma once

#include <gelf.h>

#include <cstddef>
#include <cstdint>

#include "elf/elf_image.hpp"

namespace brenk {

// The number of entries of a table section; throws InputError when its
// entry size is not the size of `type` in this file.
std::size_t table_entry_count(const ElfImage& image, const ElfSection& section, Elf_Type type);

// One relocation: where it applies, its type and symbol (r_info), and its
// addend (0 for a REL entry, whose addend is what the slot holds).
struct RelocationEntry {
  std::uint64_t offset;
  std::uint64_t info;
  std::uint64_t addend;
};

// Entry `index` of the REL or RELA section `section`, whose data is `data`;
// throws InputError when it cannot be read.
RelocationEntry read_relocation(const ElfImage& image, const ElfSection& section, Elf_Data* data,
                                std::size_t index);

}  // namespace brenk
