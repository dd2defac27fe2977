// An ELF file opened for reading with libelf: its header, sections and
// segments, checked for what the database source supports (x86-64 or i386
// executables whose image fits 32-bit addresses).
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brenk {

struct ElfSection {
  std::size_t index;  // in the section header table
  std::string name;   // as stored: any bytes, maybe empty
  GElf_Shdr header;
  Elf_Scn* scn;
  // Where the program runs the section's bytes. A section header is not read
  // by the system's loader, so its address is believed only as far as the
  // program headers agree: `address` is where a loadable segment maps the
  // section's file bytes, not sh_addr.
  bool mapped = false;             // an allocated section whose file bytes one PT_LOAD maps whole
  std::uint64_t address = 0;       // when mapped: its link-time address
  bool mapped_executable = false;  // when mapped: that segment is executable (PF_X)
  bool executable() const {
    return mapped && mapped_executable && header.sh_type == SHT_PROGBITS &&
           (header.sh_flags & SHF_EXECINSTR) && header.sh_size > 0;
  }
};

class ElfImage {
 public:
  // Opens and checks `path`. Throws InputError, naming the file, when it cannot
  // be read, is not ELF, is truncated or corrupt, is not an x86-64 or i386
  // executable, has a loadable segment that ends above 0xFFFFFFFF, or has
  // program headers that the system refuses to run (a wrong entry size, none
  // at all, an interpreter path that is no string).
  explicit ElfImage(const std::string& path);
  ElfImage(const ElfImage&) = delete;
  ElfImage& operator=(const ElfImage&) = delete;

  const std::string& path() const { return path_; }
  Elf* elf() const { return elf_.get(); }
  int bits() const { return bits_; }
  bool is_dyn() const { return type_ == ET_DYN; }
  std::uint64_t entry() const { return entry_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  // The PT_LOAD segments with a non-zero memory size, in file order.
  const std::vector<GElf_Phdr>& load_segments() const { return load_segments_; }
  // The PT_DYNAMIC segment, or null when the program is not dynamically linked.
  const GElf_Phdr* dynamic_segment() const { return dynamic_ ? &*dynamic_ : nullptr; }
  // The section with header index `index`, or null.
  const ElfSection* section_at(std::size_t index) const;
  // The first section named `name`, or null.
  const ElfSection* find_section(std::string_view name) const;
  // "section NAME" with the bytes of the name that are not printable escaped
  // (\x01), or "section INDEX (no name)": for messages.
  static std::string describe(const ElfSection& section);
  // The contents of a section as stored in the file (empty for SHT_NOBITS).
  // Throws InputError when they lie outside the file.
  std::span<const std::uint8_t> contents(const ElfSection& section) const;
  // `size` bytes of the file at `offset`. Throws InputError when they lie
  // outside the file; `what` names them in the message.
  std::span<const std::uint8_t> file_bytes(std::uint64_t offset, std::uint64_t size,
                                           const std::string& what) const;
  // The converted data of a section (symbols, relocations) for gelf_get*.
  // Throws InputError when it cannot be read.
  Elf_Data* data(const ElfSection& section) const;

  // Throws InputError "PATH: problem".
  [[noreturn]] void fail(const std::string& problem) const;

 private:
  struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
  };
  // The file descriptor libelf reads through; it outlives elf_.
  struct FileDescriptor {
    int value = -1;
    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
  };

  void read_header();
  void read_segments();
  void read_sections();
  void map_section(ElfSection& section) const;

  std::string path_;
  FileDescriptor fd_;
  std::unique_ptr<Elf, ElfCloser> elf_;
  int bits_ = 64;
  unsigned type_ = ET_NONE;
  std::uint64_t entry_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<GElf_Phdr> load_segments_;
  std::optional<GElf_Phdr> dynamic_;
};

}  // namespace brenk
