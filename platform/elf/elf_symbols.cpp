/*
 * Reads names out of an ELF image for two uses: function ranges from a symbol table, and the
 * symbol that a dynamic relocation binds to each slot. Both readers walk tables by the entry
 * counts from table_entry_count and copy the names, so the results do not depend on the image
 * afterwards. An entry that is no use is skipped, while a symbol table entry that cannot be read
 * ends the load in the function reader.
 */
#include "elf/elf_symbols.hpp"

#include "elf/byte_reader.hpp"
#include "elf/table_entries.hpp"

namespace brenk {
namespace {

int binding_rank(unsigned char info) {
  switch (GELF_ST_BIND(info)) {
    case STB_GLOBAL:
      return 0;
    case STB_WEAK:
      return 1;
    default:
      return 2;
  }
}

// The defined STT_FUNC symbols of `.symtab`, or of `.dynsym` without one,
// whose size is zero or not (`sized`).
std::vector<FunctionSymbol> read_symbols(const ElfImage& image, bool sized) {
  const ElfSection* table = nullptr;
  // The outer loop runs over the types, so a .symtab wins even when .dynsym comes earlier in the
  // file.
  for (Elf64_Word type : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (const ElfSection& section : image.sections())
      if (section.header.sh_type == type) {
        table = &section;
        break;
      }
    if (table) break;
  }
  std::vector<FunctionSymbol> symbols;
  if (!table) return symbols;
  const std::size_t count = table_entry_count(image, *table, ELF_T_SYM);
  Elf_Data* data = image.data(*table);
  if (sized) symbols.reserve(count / 2);
  // Entry 0 of a symbol table is the reserved null symbol.
  for (std::size_t i = 1; i < count; ++i) {
    GElf_Sym sym;
    if (!gelf_getsym(data, static_cast<int>(i), &sym))
      image.fail("corrupt symbol table in " + ElfImage::describe(*table));
    // Undefined symbols live in another module. An absolute symbol is dropped only when it has no
    // size.
    if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || (sym.st_size != 0) != sized ||
        sym.st_shndx == SHN_UNDEF || (!sized && sym.st_shndx == SHN_ABS))
      continue;
    // A symbol whose end cannot be represented is dropped without failing the load.
    auto end = checked_add(sym.st_value, sym.st_size);
    if (!end) continue;
    const char* name = elf_strptr(image.elf(), table->header.sh_link, sym.st_name);
    symbols.push_back({sym.st_value, *end, name ? name : "", binding_rank(sym.st_info)});
  }
  return symbols;
}

}  // namespace

std::vector<FunctionSymbol> read_function_symbols(const ElfImage& image) {
  return read_symbols(image, true);
}

std::vector<FunctionSymbol> read_unsized_function_symbols(const ElfImage& image) {
  return read_symbols(image, false);
}

std::unordered_map<std::uint64_t, std::string> read_relocation_slots(const ElfImage& image) {
  std::unordered_map<std::uint64_t, std::string> slots;
  for (const ElfSection& section : image.sections()) {
    const GElf_Shdr& h = section.header;
    // Relocations that are not allocated are left over from linking and bind nothing at run time.
    if ((h.sh_type != SHT_RELA && h.sh_type != SHT_REL) || !(h.sh_flags & SHF_ALLOC)) continue;
    const ElfSection* symbols = image.section_at(h.sh_link);
    if (!symbols ||
        (symbols->header.sh_type != SHT_DYNSYM && symbols->header.sh_type != SHT_SYMTAB))
      continue;
    const bool rela = h.sh_type == SHT_RELA;
    const std::size_t count = table_entry_count(image, section, rela ? ELF_T_RELA : ELF_T_REL);
    const std::size_t symbol_count = table_entry_count(image, *symbols, ELF_T_SYM);
    Elf_Data* data = image.data(section);
    Elf_Data* symbol_data = image.data(*symbols);
    for (std::size_t i = 0; i < count; ++i) {
      const auto [offset, info, addend] = read_relocation(image, section, data, i);
      const std::size_t index = GELF_R_SYM(info);
      // Index 0 means a relocation without a symbol, such as a relative one. A slot already named
      // keeps its first name.
      if (index == 0 || index >= symbol_count || slots.count(offset)) continue;
      GElf_Sym sym;
      if (!gelf_getsym(symbol_data, static_cast<int>(index), &sym)) continue;
      const char* name = elf_strptr(image.elf(), symbols->header.sh_link, sym.st_name);
      if (name && *name) slots.emplace(offset, name);
    }
  }
  return slots;
}

}  // namespace brenk
