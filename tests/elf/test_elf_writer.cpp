/*
 * Builds small ELF files through libelf and provides the plain file and directory helpers that go
 * with them. The writer works in stages: headers, the given sections, symbols and string tables,
 * optional relocations, a layout pass, then the segments and the write itself. The order matters,
 * since a segment needs a file offset that exists only after the layout pass, and table links need
 * the numbers of sections already created. The list of created sections runs parallel to the input
 * sections and later ties symbols and segments to them. Handles are released by destructors, also
 * when an exception leaves the writer.
 */
#include "test_elf_writer.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace brenk::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  // elf_errmsg(-1) gives the text of the latest libelf error, so this suits failed libelf calls. A
  // failed open is not a libelf error and is thrown separately.
  throw std::runtime_error("writing a test ELF: " + what + ": " + elf_errmsg(-1));
}

struct Fd {
  int value;
  ~Fd() {
    if (value >= 0) ::close(value);
  }
};

// Section names and string tables: NUL-separated, starting with an empty name.
struct StringTable {
  // Built by count, because a literal "\0" would be taken as an empty C string. Offset 0 is thus
  // the empty name, which the null symbol refers to.
  std::string bytes = std::string(1, '\0');
  // Returns where the name starts, as ELF name fields want it: the first name gets 1, and if it
  // has four letters the next gets 1 + 4 + 1 = 6. A repeated name is stored again.
  std::uint32_t add(const std::string& s) {
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes += s;
    bytes += '\0';
    return offset;
  }
};

Elf_Scn* add_section(Elf* elf, const std::string& what, std::uint32_t name, std::uint32_t type,
                     std::uint64_t flags, std::uint64_t address, const void* bytes,
                     std::size_t size, Elf_Type data_type, std::size_t align) {
  Elf_Scn* scn = elf_newscn(elf);
  if (!scn) fail(what);
  Elf_Data* data = elf_newdata(scn);
  if (!data) fail(what);
  // The descriptor refers to the caller's bytes instead of copying them. The cast is needed
  // because d_buf is not const.
  data->d_buf = const_cast<void*>(bytes);
  data->d_size = size;
  data->d_type = data_type;
  data->d_align = align;
  data->d_version = EV_CURRENT;
  GElf_Shdr shdr;
  if (!gelf_getshdr(scn, &shdr)) fail(what);
  shdr.sh_name = name;
  shdr.sh_type = type;
  shdr.sh_flags = flags;
  shdr.sh_addr = address;
  if (!gelf_update_shdr(scn, &shdr)) fail(what);
  return scn;
}

}  // namespace

void write_test_elf(const std::filesystem::path& path, const TestElf& elf) {
  // libelf wants the version agreed before its other calls; elf_begin fails without this.
  if (elf_version(EV_CURRENT) == EV_NONE) fail("elf_version");
  Fd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0755)};
  if (fd.value < 0) throw std::runtime_error("cannot create " + path.string());
  // Declared after fd, so elf_end runs before the descriptor is closed, on normal return and on a
  // throw alike.
  std::unique_ptr<Elf, decltype(&elf_end)> e(elf_begin(fd.value, ELF_C_WRITE, nullptr), &elf_end);
  if (!e) fail("elf_begin");
  const int elf_class = elf.bits == 64 ? ELFCLASS64 : ELFCLASS32;
  if (!gelf_newehdr(e.get(), elf_class)) fail("header");
  // The number of program headers is fixed before the layout pass so that it leaves room for the
  // table. The entries are filled in afterwards.
  if (!gelf_newphdr(e.get(), elf.sections.size())) fail("program headers");

  StringTable section_names, symbol_names;
  // scns[n] belongs to elf.sections[n]. The ELF section number differs from n because number 0 is
  // the reserved null section, hence the calls to elf_ndxscn below.
  std::vector<Elf_Scn*> scns;
  for (const TestElf::Section& s : elf.sections)
    scns.push_back(add_section(e.get(), s.name, section_names.add(s.name), SHT_PROGBITS,
                               SHF_ALLOC | (s.executable ? SHF_EXECINSTR : SHF_WRITE), s.address,
                               s.bytes.data(), s.bytes.size(), ELF_T_BYTE, 16));

  // Symbols in the file's own format: the null symbol, then one per function.
  const std::size_t sym_size = gelf_fsize(e.get(), ELF_T_SYM, 1, EV_CURRENT);
  // Zero-filled, which already makes entry 0 the null symbol. Two functions in a 64-bit file take
  // 24 * 3 = 72 bytes.
  std::vector<std::uint8_t> symbols(sym_size * (elf.symbols.size() + 1));
  const std::uint32_t symtab_name = section_names.add(".symtab");
  const std::uint32_t strtab_name = section_names.add(".strtab");
  const std::uint32_t shstrtab_name = section_names.add(".shstrtab");
  std::vector<std::uint32_t> names;
  for (const TestElf::Symbol& s : elf.symbols) names.push_back(symbol_names.add(s.name));

  Elf_Scn* symtab = add_section(e.get(), ".symtab", symtab_name, SHT_SYMTAB, 0, 0, symbols.data(),
                                symbols.size(), ELF_T_SYM, elf.bits / 8);
  Elf_Scn* strtab =
      add_section(e.get(), ".strtab", strtab_name, SHT_STRTAB, 0, 0, symbol_names.bytes.data(),
                  symbol_names.bytes.size(), ELF_T_BYTE, 1);
  Elf_Scn* shstrtab =
      add_section(e.get(), ".shstrtab", shstrtab_name, SHT_STRTAB, 0, 0, section_names.bytes.data(),
                  section_names.bytes.size(), ELF_T_BYTE, 1);
  Elf_Data* symbol_data = elf_getdata(symtab, nullptr);
  for (std::size_t i = 0; i < elf.symbols.size(); ++i) {
    const TestElf::Symbol& s = elf.symbols[i];
    GElf_Sym sym{};
    sym.st_name = names[i];
    sym.st_value = s.address;
    sym.st_size = s.size;
    sym.st_info = GELF_ST_INFO(STB_GLOBAL, STT_FUNC);
    // The unsigned subtraction tests both bounds at once. For a 16-byte section at 0x1000, address
    // 0x100f gives 15 and matches, while 0x0fff wraps to a huge value and does not. A symbol
    // outside the given sections keeps index 0, which means undefined.
    for (std::size_t n = 0; n < elf.sections.size(); ++n)
      if (s.address - elf.sections[n].address < elf.sections[n].bytes.size())
        sym.st_shndx = static_cast<std::uint16_t>(elf_ndxscn(scns[n]));
    if (!gelf_update_sym(symbol_data, static_cast<int>(i + 1), &sym)) fail("symbol");
  }
  // Relocations, when any, in the file's own format.
  const bool rela = elf.bits == 64;
  const Elf_Type rel_type = rela ? ELF_T_RELA : ELF_T_REL;
  const std::size_t rel_size = gelf_fsize(e.get(), rel_type, 1, EV_CURRENT);
  std::vector<std::uint8_t> relocations(rel_size * elf.relocations.size());
  if (!elf.relocations.empty()) {
    const char* name = rela ? ".rela.dyn" : ".rel.dyn";
    Elf_Scn* scn =
        add_section(e.get(), name, section_names.add(name), rela ? SHT_RELA : SHT_REL, SHF_ALLOC, 0,
                    relocations.data(), relocations.size(), rel_type, elf.bits / 8);
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (std::size_t i = 0; i < elf.relocations.size(); ++i) {
      const TestElf::Relocation& r = elf.relocations[i];
      GElf_Rela with_addend{r.offset, GELF_R_INFO(0, r.type), r.addend};
      // REL entries have no addend field, so r.addend is left unused for a 32-bit file.
      GElf_Rel without{r.offset, GELF_R_INFO(0, r.type)};
      const bool ok = rela ? gelf_update_rela(data, static_cast<int>(i), &with_addend) != 0
                           : gelf_update_rel(data, static_cast<int>(i), &without) != 0;
      if (!ok) fail("relocation");
    }
    GElf_Shdr h;
    gelf_getshdr(scn, &h);
    h.sh_entsize = rel_size;
    gelf_update_shdr(scn, &h);
  }

  GElf_Shdr shdr;
  gelf_getshdr(symtab, &shdr);
  shdr.sh_link = static_cast<std::uint32_t>(elf_ndxscn(strtab));
  // sh_info is the index of the first non-local symbol. The functions are global, so just the null
  // symbol precedes them.
  shdr.sh_info = 1;
  shdr.sh_entsize = sym_size;
  gelf_update_shdr(symtab, &shdr);

  GElf_Ehdr header;
  if (!gelf_getehdr(e.get(), &header)) fail("header");
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_machine = elf.machine;
  header.e_type = elf.type;
  header.e_version = EV_CURRENT;
  header.e_entry = elf.entry;
  header.e_shstrndx = static_cast<std::uint16_t>(elf_ndxscn(shstrtab));
  if (!gelf_update_ehdr(e.get(), &header)) fail("header");

  // Lay the file out, then map each section with a segment of its own.
  if (elf_update(e.get(), ELF_C_NULL) < 0) fail("layout");
  for (std::size_t n = 0; n < elf.sections.size(); ++n) {
    // Read again because the layout pass has filled in sh_offset and sh_size.
    gelf_getshdr(scns[n], &shdr);
    GElf_Phdr segment{};
    segment.p_type = PT_LOAD;
    segment.p_flags = PF_R | (elf.sections[n].executable ? PF_X : PF_W);
    segment.p_offset = shdr.sh_offset;
    segment.p_vaddr = segment.p_paddr = shdr.sh_addr;
    segment.p_filesz = segment.p_memsz = shdr.sh_size;
    segment.p_align = 16;
    if (!gelf_update_phdr(e.get(), static_cast<int>(n), &segment)) fail("segment");
  }
  if (elf_update(e.get(), ELF_C_WRITE) < 0) fail("write");
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // The streambuf iterators take raw bytes without skipping whitespace; an empty file gives an
  // empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

ScratchDir::ScratchDir() {
  static int serial = 0;
  // The process id keeps test processes running side by side apart, and the serial keeps objects
  // within one process apart.
  path_ = std::filesystem::temp_directory_path() /
          ("brenk-elf-tests-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace brenk::test
