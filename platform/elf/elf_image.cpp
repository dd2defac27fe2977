#include "elf/elf_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/hex.hpp"
#include "common/input_error.hpp"

namespace brenk {
namespace {

// Database addresses are 32-bit and 0xFFFFFFFF means "no address".
constexpr std::uint64_t address_limit = 0xFFFFFFFF;

const char* elf_message() {
  const char* message = elf_errmsg(-1);
  return message ? message : "unknown error";
}

}  // namespace

ElfImage::FileDescriptor::~FileDescriptor() {
  if (value >= 0) ::close(value);
}

ElfImage::ElfImage(const std::string& path) : path_(path) {
  if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf is unusable: " + std::string(elf_message()));
  fd_.value = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_.value < 0) fail(std::string("cannot open: ") + std::strerror(errno));

  unsigned char ident[EI_NIDENT] = {};
  ssize_t got = ::pread(fd_.value, ident, sizeof ident, 0);
  if (got < 0) fail(std::string("cannot read: ") + std::strerror(errno));
  if (got < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0) fail("not an ELF file");

  elf_.reset(elf_begin(fd_.value, ELF_C_READ_MMAP, nullptr));
  if (!elf_ || elf_kind(elf_.get()) != ELF_K_ELF)
    fail(std::string("truncated or corrupt ELF file (") + elf_message() + ")");
  read_header();
  read_segments();
  read_sections();
}

void ElfImage::fail(const std::string& problem) const { throw InputError(path_ + ": " + problem); }

void ElfImage::read_header() {
  GElf_Ehdr header;
  if (!gelf_getehdr(elf_.get(), &header))
    fail(std::string("truncated or corrupt ELF header (") + elf_message() + ")");
  const int elf_class = gelf_getclass(elf_.get());
  if (header.e_ident[EI_DATA] != ELFDATA2LSB)
    fail("unsupported byte order: only little-endian x86-64 and i386 programs are supported");
  if (header.e_machine == EM_X86_64 && elf_class == ELFCLASS64)
    bits_ = 64;
  else if (header.e_machine == EM_386 && elf_class == ELFCLASS32)
    bits_ = 32;
  else
    fail("unsupported machine " + std::to_string(header.e_machine) +
         (elf_class == ELFCLASS32 ? " (32-bit)" : " (64-bit)") +
         ": only x86-64 and i386 programs are supported");
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
    fail("not an executable (ELF type " + std::to_string(header.e_type) + ")");
  type_ = header.e_type;
  entry_ = header.e_entry;
  if (entry_ >= address_limit)
    fail("the entry point " + hex(entry_) + " does not fit 32-bit addresses");

  // libelf ignores a section header table that lies outside the file; so
  // would we, and read a broken file as one without sections.
  std::size_t file_size = 0;
  elf_rawfile(elf_.get(), &file_size);
  const std::size_t header_size = gelf_fsize(elf_.get(), ELF_T_SHDR, 1, EV_CURRENT);
  if (header.e_shoff != 0 &&
      (header.e_shoff > file_size || file_size - header.e_shoff < header_size ||
       (header.e_shnum != 0 && header.e_shentsize != header_size) ||
       std::uint64_t{header.e_shnum} * header_size > file_size - header.e_shoff))
    fail("corrupt section header table (outside the file, or of the wrong entry size)");
}

void ElfImage::read_segments() {
  std::size_t count = 0;
  if (elf_getphdrnum(elf_.get(), &count) != 0)
    fail(std::string("corrupt program headers (") + elf_message() + ")");
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (!gelf_getphdr(elf_.get(), static_cast<int>(i), &segment))
      fail(std::string("corrupt program headers (") + elf_message() + ")");
    if (segment.p_type != PT_LOAD || segment.p_memsz == 0) continue;
    if (segment.p_vaddr > address_limit || segment.p_memsz > address_limit - segment.p_vaddr)
      fail("the loadable segment at " + hex(segment.p_vaddr) + " (" + hex(segment.p_memsz) +
           " bytes) does not fit 32-bit addresses");
    load_segments_.push_back(segment);
  }
}

void ElfImage::read_sections() {
  std::size_t count = 0, names = 0;
  if (elf_getshdrnum(elf_.get(), &count) != 0 || elf_getshdrstrndx(elf_.get(), &names) != 0)
    fail(std::string("corrupt section headers (") + elf_message() + ")");
  sections_.reserve(std::min<std::size_t>(count, 4096));
  for (Elf_Scn* scn = elf_nextscn(elf_.get(), nullptr); scn; scn = elf_nextscn(elf_.get(), scn)) {
    ElfSection section{{}, {}, scn};
    if (!gelf_getshdr(scn, &section.header))
      fail(std::string("corrupt section headers (") + elf_message() + ")");
    if (const char* name = elf_strptr(elf_.get(), names, section.header.sh_name))
      section.name = name;
    // Code regions become database addresses: they must fit like the segments.
    if (section.executable() && (section.header.sh_addr > address_limit ||
                                 section.header.sh_size > address_limit - section.header.sh_addr))
      fail("section " + section.name + " at " + hex(section.header.sh_addr) +
           " does not fit 32-bit addresses");
    sections_.push_back(std::move(section));
  }
  if (count > 0 && sections_.size() != count - 1) fail("corrupt section headers");
}

const ElfSection* ElfImage::section_at(std::size_t index) const {
  // Section 0 is the null section, which elf_nextscn does not list.
  if (index == 0 || index > sections_.size()) return nullptr;
  return &sections_[index - 1];
}

const ElfSection* ElfImage::find_section(std::string_view name) const {
  for (const ElfSection& section : sections_)
    if (section.name == name) return &section;
  return nullptr;
}

std::span<const std::uint8_t> ElfImage::file_bytes(std::uint64_t offset, std::uint64_t size,
                                                   const std::string& what) const {
  std::size_t file_size = 0;
  const char* file = elf_rawfile(elf_.get(), &file_size);
  if (!file || offset > file_size || size > file_size - offset)
    fail(what + " lies outside the file (truncated or corrupt ELF)");
  return {reinterpret_cast<const std::uint8_t*>(file) + offset, static_cast<std::size_t>(size)};
}

std::span<const std::uint8_t> ElfImage::contents(const ElfSection& section) const {
  if (section.header.sh_type == SHT_NOBITS) return {};
  return file_bytes(section.header.sh_offset, section.header.sh_size, "section " + section.name);
}

Elf_Data* ElfImage::data(const ElfSection& section) const {
  // Bounds first: libelf reports an out-of-file section less clearly.
  contents(section);
  Elf_Data* data = elf_getdata(section.scn, nullptr);
  if (!data) fail("cannot read section " + section.name + " (" + elf_message() + ")");
  return data;
}

}  // namespace brenk
