/*
 * Opens an executable through libelf and refuses what the later stages could not use, so that an
 * object whose constructor returned has passed the checks below. The constructor takes the raw
 * identification bytes first, then the header, the program headers and the sections; sections come
 * last because they are placed by the loadable segments collected before them. Problems are raised
 * through one function that throws with the path in front. Afterwards, section contents and raw
 * ranges are handed out as views into libelf's image of the file, after a bounds check.
 */
#include "elf/elf_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/hex.hpp"
#include "common/input_error.hpp"

namespace brenk {
namespace {

// Database addresses are 32-bit and 0xFFFFFFFF means "no address".
constexpr std::uint64_t address_limit = 0xFFFFFFFF;

// The longest interpreter path the system accepts (PATH_MAX).
constexpr std::uint64_t interpreter_limit = 4096;

// `what`, followed by libelf's reason in parentheses when it has one.
std::string with_libelf_reason(std::string what) {
  // elf_errno returns the pending error and clears it, so a reason is reported once and does not
  // leak into a later message.
  if (const int error = elf_errno(); error != 0)
    if (const char* message = elf_errmsg(error)) what += std::string(" (") + message + ")";
  return what;
}

// `text` with every byte that is not printable ASCII, and the backslash,
// written as \xNN; a long text is cut after 64 bytes, with "...".
std::string printable(std::string_view text) {
  // The limit counts input bytes, not output: 64 unprintable bytes still become 256 characters, as
  // each takes four.
  constexpr std::size_t kLongest = 64;
  std::string out;
  out.reserve(std::min(text.size(), kLongest) + 3);
  // The unsigned type matters: byte 0xE9 must compare as 233 and print as \xe9, not as a
  // sign-extended negative number.
  for (const unsigned char c : text.substr(0, kLongest)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  if (text.size() > kLongest) out += "...";
  return out;
}

}  // namespace

ElfImage::FileDescriptor::~FileDescriptor() {
  // The value stays -1 when open failed. Members are destroyed in reverse order of declaration, so
  // elf_end has run by the time the descriptor is closed, also when the constructor throws.
  if (value >= 0) ::close(value);
}

ElfImage::ElfImage(const std::string& path) : path_(path) {
  // libelf requires this call before its other functions; without it elf_begin fails.
  if (elf_version(EV_CURRENT) == EV_NONE) fail(with_libelf_reason("libelf is unusable"));
  fd_.value = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_.value < 0) fail(std::string("cannot open: ") + std::strerror(errno));

  unsigned char ident[EI_NIDENT] = {};
  // pread leaves the file offset where it was, at the start.
  ssize_t got = ::pread(fd_.value, ident, sizeof ident, 0);
  if (got < 0) fail(std::string("cannot read: ") + std::strerror(errno));
  // An empty file or one under four bytes ends here as not ELF; one with the right magic but fewer
  // than 16 bytes is reported as truncated by the next check.
  if (got < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0) fail("not an ELF file");
  if (got < EI_NIDENT) fail("truncated ELF header");
  // libelf declines these without saying why.
  if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64)
    fail("unknown ELF class " + std::to_string(ident[EI_CLASS]) + " (neither 32- nor 64-bit)");
  if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)
    fail("unknown ELF data encoding " + std::to_string(ident[EI_DATA]));
  if (ident[EI_VERSION] != EV_CURRENT)
    fail("unknown ELF version " + std::to_string(ident[EI_VERSION]) + " (only version 1 is read)");
  struct stat file;
  // The header takes 64 bytes in a 64-bit file and 52 in a 32-bit one. A failing fstat only skips
  // this check, leaving the verdict to libelf.
  const std::size_t header_size =
      ident[EI_CLASS] == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (::fstat(fd_.value, &file) == 0 && static_cast<std::uint64_t>(file.st_size) < header_size)
    fail("truncated ELF header (" + std::to_string(file.st_size) + " bytes of " +
         std::to_string(header_size) + ")");

  elf_.reset(elf_begin(fd_.value, ELF_C_READ_MMAP, nullptr));
  if (!elf_ || elf_kind(elf_.get()) != ELF_K_ELF)
    fail(with_libelf_reason("truncated or corrupt ELF file"));
  // The order is fixed: read_sections places each section with the segments that read_segments
  // collects.
  read_header();
  read_segments();
  read_sections();
}

void ElfImage::fail(const std::string& problem) const { throw InputError(path_ + ": " + problem); }

void ElfImage::read_header() {
  GElf_Ehdr header;
  if (!gelf_getehdr(elf_.get(), &header))
    fail(with_libelf_reason("truncated or corrupt ELF header"));
  const int elf_class = gelf_getclass(elf_.get());
  if (header.e_ident[EI_DATA] != ELFDATA2LSB)
    fail("unsupported byte order: only little-endian x86-64 and i386 programs are supported");
  // Machine and class must agree. An x32 program, which is EM_X86_64 in a 32-bit file, is refused.
  if (header.e_machine == EM_X86_64 && elf_class == ELFCLASS64)
    bits_ = 64;
  else if (header.e_machine == EM_386 && elf_class == ELFCLASS32)
    bits_ = 32;
  else
    fail("unsupported machine " + std::to_string(header.e_machine) +
         (elf_class == ELFCLASS32 ? " (32-bit)" : " (64-bit)") +
         ": only x86-64 and i386 programs are supported");
  // Object files (ET_REL) and core dumps (ET_CORE) stop here. ET_DYN is let through because
  // position-independent executables carry that type.
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
    fail("not an executable (ELF type " + std::to_string(header.e_type) + ")");
  type_ = header.e_type;
  entry_ = header.e_entry;
  // Equality is refused too, since 0xFFFFFFFF is the mark for no address.
  if (entry_ >= address_limit)
    fail("the entry point " + hex(entry_) + " does not fit 32-bit addresses");

  // What the system's loader checks before it runs a program: a program it
  // refuses ("Exec format error") is refused here too.
  const std::size_t segment_header_size = gelf_fsize(elf_.get(), ELF_T_PHDR, 1, EV_CURRENT);
  if (header.e_phnum == 0) fail("has no program headers: the system cannot run it");
  if (header.e_phentsize != segment_header_size)
    fail("program header entries of " + std::to_string(header.e_phentsize) + " bytes, not " +
         std::to_string(segment_header_size) + ": the system cannot run it");
  // With entries of 56 bytes in a 64-bit file the most is 1170, and with 32 bytes in a 32-bit file
  // it is 2048.
  if (header.e_phnum > 65536 / segment_header_size)
    fail(std::to_string(header.e_phnum) + " program headers: too many for the system to run it");

  // libelf ignores a section header table that lies outside the file; so
  // would we, and read a broken file as one without sections.
  std::size_t file_size = 0;
  elf_rawfile(elf_.get(), &file_size);
  const std::size_t header_size = gelf_fsize(elf_.get(), ELF_T_SHDR, 1, EV_CURRENT);
  // The offset is compared first so that the subtractions cannot wrap. One header must fit even
  // when e_shnum is 0, because a file with too many sections for that field keeps the real count
  // in section 0. For example, in a file of 10000 bytes a table at 9000 has room for 15 headers of
  // 64 bytes, so an e_shnum of 16 is refused.
  if (header.e_shoff != 0 &&
      (header.e_shoff > file_size || file_size - header.e_shoff < header_size ||
       (header.e_shnum != 0 && header.e_shentsize != header_size) ||
       std::uint64_t{header.e_shnum} * header_size > file_size - header.e_shoff))
    fail("corrupt section header table (outside the file, or of the wrong entry size)");
}

void ElfImage::read_segments() {
  std::size_t count = 0;
  if (elf_getphdrnum(elf_.get(), &count) != 0) fail(with_libelf_reason("corrupt program headers"));
  bool interpreter_seen = false;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (!gelf_getphdr(elf_.get(), static_cast<int>(i), &segment))
      fail(with_libelf_reason("corrupt program headers"));
    if (segment.p_type == PT_DYNAMIC && !dynamic_) dynamic_ = segment;
    // The system reads the first interpreter path only, and wants a string.
    if (segment.p_type == PT_INTERP && !interpreter_seen) {
      interpreter_seen = true;
      // Two bytes are the least that hold one character and the NUL. The lower bound also means
      // that back() below has a byte to read.
      if (segment.p_filesz < 2 || segment.p_filesz > interpreter_limit)
        fail("the interpreter path has " + std::to_string(segment.p_filesz) +
             " bytes: the system cannot run it");
      if (file_bytes(segment.p_offset, segment.p_filesz, "the interpreter path").back() != 0)
        fail("the interpreter path does not end in a NUL byte: the system cannot run it");
    }
    if (segment.p_type != PT_LOAD || segment.p_memsz == 0) continue;
    // The start is tested first so that the subtraction cannot wrap. A segment at 0xFFFFF000 may
    // have up to 0xFFF bytes; with 0x1000 it is refused.
    if (segment.p_vaddr > address_limit || segment.p_memsz > address_limit - segment.p_vaddr)
      fail("the loadable segment at " + hex(segment.p_vaddr) + " (" + hex(segment.p_memsz) +
           " bytes) does not fit 32-bit addresses");
    load_segments_.push_back(segment);
  }
}

void ElfImage::read_sections() {
  std::size_t count = 0, names = 0;
  if (elf_getshdrnum(elf_.get(), &count) != 0 || elf_getshdrstrndx(elf_.get(), &names) != 0)
    fail(with_libelf_reason("corrupt section headers"));
  // The count comes from the file, so the reservation is capped; the vector still grows beyond it
  // when the sections really exist.
  sections_.reserve(std::min<std::size_t>(count, 4096));
  for (Elf_Scn* scn = elf_nextscn(elf_.get(), nullptr); scn; scn = elf_nextscn(elf_.get(), scn)) {
    ElfSection section{elf_ndxscn(scn), {}, {}, scn};
    if (!gelf_getshdr(scn, &section.header)) fail(with_libelf_reason("corrupt section headers"));
    if (const char* name = elf_strptr(elf_.get(), names, section.header.sh_name))
      section.name = name;
    // A name outside the string table leaves a libelf error behind that is no
    // fault of the file's: the section merely has no name.
    elf_errno();
    map_section(section);
    sections_.push_back(std::move(section));
  }
  // elf_nextscn starts after section 0, hence one less than the count. section_at relies on this,
  // as it turns a header index into a position by subtracting one.
  if (count > 0 && sections_.size() != count - 1) fail("corrupt section headers");
}

void ElfImage::map_section(ElfSection& section) const {
  const GElf_Shdr& h = section.header;
  // Sections left out here stay unmapped, so executable() is false for them.
  if (!(h.sh_flags & SHF_ALLOC) || h.sh_type == SHT_NOBITS || h.sh_size == 0) return;
  // Segments may share file bytes; the one that puts them at sh_addr wins.
  for (const GElf_Phdr& segment : load_segments_) {
    // File bytes beyond the memory size are not part of the segment in memory.
    const std::uint64_t file_size = std::min(segment.p_filesz, segment.p_memsz);
    // The comparisons are ordered so that no unsigned subtraction wraps. In a segment of 0x500
    // bytes at offset 0x1000, a section at 0x1400 may have 0x100 bytes; one of 0x200 is not mapped
    // by it.
    if (h.sh_offset < segment.p_offset || h.sh_offset - segment.p_offset > file_size ||
        h.sh_size > file_size - (h.sh_offset - segment.p_offset))
      continue;
    // A segment at offset 0x1000 and address 0x401000 puts a section at offset 0x1040 at 0x401040.
    const std::uint64_t address = segment.p_vaddr + (h.sh_offset - segment.p_offset);
    // The first segment that fits is kept provisionally, and only one that yields sh_addr replaces
    // it; after that the choice is final.
    if (section.mapped && (section.address == h.sh_addr || address != h.sh_addr)) continue;
    section.mapped = true;
    section.address = address;
    section.mapped_executable = (segment.p_flags & PF_X) != 0;
  }
}

std::string ElfImage::describe(const ElfSection& section) {
  if (section.name.empty()) return "section " + std::to_string(section.index) + " (no name)";
  return "section " + printable(section.name);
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
  // Testing the offset before subtracting keeps a huge size or offset from wrapping past the
  // check. The span returned points into libelf's image and is valid only while this object lives.
  if (!file || offset > file_size || size > file_size - offset)
    fail(what + " lies outside the file (truncated or corrupt ELF)");
  return {reinterpret_cast<const std::uint8_t*>(file) + offset, static_cast<std::size_t>(size)};
}

std::span<const std::uint8_t> ElfImage::contents(const ElfSection& section) const {
  // The offset and size of such a section, .bss for instance, do not describe bytes in the file,
  // so they must not reach the bounds check.
  if (section.header.sh_type == SHT_NOBITS) return {};
  return file_bytes(section.header.sh_offset, section.header.sh_size, describe(section));
}

Elf_Data* ElfImage::data(const ElfSection& section) const {
  // Bounds first: libelf reports an out-of-file section less clearly.
  contents(section);
  // The result belongs to libelf and goes away with the Elf handle; callers must not free it.
  Elf_Data* data = elf_getdata(section.scn, nullptr);
  if (!data) fail(with_libelf_reason("cannot read " + describe(section)));
  return data;
}

}  // namespace brenk
