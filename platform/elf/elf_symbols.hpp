// Names from an ELF file's symbol tables: function symbols, and the symbols
// that dynamic relocations bind to their slots (what PLT stubs jump through).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "elf/elf_image.hpp"

namespace brenk {

struct FunctionSymbol {
  std::uint64_t start;
  std::uint64_t end;
  std::string name;  // as stored: mangled
  int binding_rank;  // 0 global, 1 weak, 2 local or other: the best names an alias set
};

// The defined STT_FUNC symbols with a size of `.symtab`, or of `.dynsym` when
// the file has no `.symtab`. Throws InputError when a table is corrupt.
std::vector<FunctionSymbol> read_function_symbols(const ElfImage& image);

// The defined STT_FUNC symbols of size zero of the same table (the C
// runtime's _init, _fini, frame_dummy, register_tm_clones, hand-written
// assembly), each with `end` equal to `start`: where they end is not known.
std::vector<FunctionSymbol> read_unsized_function_symbols(const ElfImage& image);

// The symbol bound to each slot address by the file's allocated (dynamic)
// relocations. The first relocation of a slot names it.
std::unordered_map<std::uint64_t, std::string> read_relocation_slots(const ElfImage& image);

}  // namespace brenk
