/*
 * Makes copies of ELF programs that differ from the original in a few bytes. The constructor keeps
 * the file's bytes and uses libelf to record where each section and its address field lie. The
 * patch methods overwrite bytes in place, so the copy keeps its size and layout. Mutation::write
 * chooses the patch by kind, finds code addresses in objdump's listing and saves the result.
 */
#include "mutated_programs.hpp"

#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>

#include "objdump_listing.hpp"
#include "test_elf_writer.hpp"

namespace brenk::test {

ProgramPatch::ProgramPatch(const std::filesystem::path& program) : bytes_(read_file(program)) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf is unusable");
  std::vector<std::uint8_t> copy = bytes_;  // libelf may write to what it reads from memory
  // Declared after the buffer, so elf_end runs before the memory it reads is freed.
  std::unique_ptr<Elf, decltype(&elf_end)> elf(
      elf_memory(reinterpret_cast<char*>(copy.data()), copy.size()), &elf_end);
  GElf_Ehdr header;
  std::size_t names = 0;
  if (!elf || !gelf_getehdr(elf.get(), &header) || elf_getshdrstrndx(elf.get(), &names) != 0)
    throw std::runtime_error(program.string() + ": not a readable ELF file");
  wide_ = gelf_getclass(elf.get()) == ELFCLASS64;
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr)) continue;
    const char* name = elf_strptr(elf.get(), names, shdr.sh_name);
    // Header n starts at e_shoff + n * e_shentsize; sh_addr follows 16 bytes in for 64-bit files
    // and 12 for 32-bit ones, whose flags field is narrower.
    const std::size_t header_at = header.e_shoff + elf_ndxscn(scn) * header.e_shentsize;
    sections_.push_back({name ? name : "", header_at + (wide_ ? 16 : 12), shdr.sh_addr,
                         shdr.sh_offset, shdr.sh_size});
  }
}

const ProgramPatch::Section& ProgramPatch::section(const std::string& name) const {
  for (const Section& s : sections_)
    if (s.name == name) return s;
  throw std::runtime_error("no section " + name);
}

// The subtraction is unsigned: an address below the section wraps to a huge value, so one
// comparison checks both bounds.
std::size_t ProgramPatch::file_offset(std::uint64_t address) const {
  for (const Section& s : sections_)
    if (s.address != 0 && address - s.address < s.size) return s.offset + (address - s.address);
  throw std::runtime_error("no section holds the address");
}

void ProgramPatch::shift_section_address(const std::string& name, std::int64_t delta) {
  const Section& s = section(name);
  // Starts from the address read at construction, which sections_ keeps, so repeated shifts of one
  // section do not add up.
  const std::uint64_t address = s.address + static_cast<std::uint64_t>(delta);
  if (wide_) {
    std::memcpy(&bytes_[s.address_field], &address, 8);
  } else {
    const auto narrow = static_cast<std::uint32_t>(address);
    std::memcpy(&bytes_[s.address_field], &narrow, 4);
  }
}

void ProgramPatch::set_jump_target(std::uint64_t at, std::uint64_t target) {
  const std::size_t offset = file_offset(at);
  if (bytes_.at(offset) != 0xE9 && bytes_.at(offset) != 0xE8)
    throw std::runtime_error("no direct jump or call at the address");
  // Relative to the end of the 5-byte instruction: a jump at 0x401020 to 0x401011 gets 0x401011 -
  // 0x401025 = -0x14.
  const auto displacement = static_cast<std::int32_t>(target - (at + 5));
  std::memcpy(&bytes_.at(offset + 1), &displacement, 4);
}

void ProgramPatch::write(const std::filesystem::path& path) const {
  write_file(path, bytes_);
  ::chmod(path.c_str(), 0755);
}

void Mutation::write(const std::filesystem::path& path) const {
  ProgramPatch patch(program);
  if (kind == eh_frame_address) {
    patch.shift_section_address(".eh_frame", shift);
    patch.write(path);
    return;
  }
  std::uint64_t je = 0, stub_jump = 0;
  for (const ListedInstruction& insn : objdump_listing(program, ".init"))
    if (insn.text.starts_with("je ")) {
      je = insn.ea;
      break;
    }
  // The stub's jump to the binder is its direct jmp (`bnd jmp` carries an F2 prefix).
  const std::regex direct("^(bnd )?jmp +[0-9a-f]+ <.*>$");
  // An indirect jump prints its operand with a star, so the pattern passes over it. After a bnd
  // prefix the E9 opcode lies one byte further, where set_jump_target expects it.
  for (const ListedInstruction& insn : objdump_listing(program, ".plt"))
    if (insn.label == import + "@plt" && std::regex_match(insn.text, direct))
      stub_jump = insn.ea + (insn.text.starts_with("bnd ") ? 1 : 0);
  if (je == 0 || stub_jump == 0)
    throw std::runtime_error(program + ": no je in .init or no lazy stub for " + import);
  patch.set_jump_target(stub_jump, je + 1);
  patch.write(path);
}

// The names serve as file names and as test names, so they must be unique and alphanumeric.
std::vector<Mutation> mutations() {
  return {
      {"CLazyStub", BRENK_EXAMPLE_C, "puts", 0, Mutation::lazy_stub},
      {"CStrippedEhFrameUp", BRENK_EXAMPLE_C_STRIPPED, {}, 3, Mutation::eh_frame_address},
      {"CppStrippedEhFrameDown", BRENK_EXAMPLE_CPP_STRIPPED, {}, -0x11, Mutation::eh_frame_address},
      {"TrueLazyStub", "/bin/true", "abort", 0, Mutation::lazy_stub},
      {"TrueEhFrameUp", "/bin/true", {}, 0x41, Mutation::eh_frame_address},
  };
}

}  // namespace brenk::test
