// Copies of real programs with a change that does not alter how they run: a
// section header field that the system's loader never reads, or a byte of
// code that never runs. Under the profiler such a copy must run as the
// original does, and load into the same database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace brenk::test {

// A program file's bytes, changed where its section headers place things.
class ProgramPatch {
 public:
  // Reads `program`; throws std::runtime_error when it is no readable ELF file.
  explicit ProgramPatch(const std::filesystem::path& program);

  // Adds `delta` to the address that the section header of `name` gives.
  void shift_section_address(const std::string& name, std::int64_t delta);
  // Points the direct jmp or call whose opcode (E9 or E8) lies at link-time
  // address `at` to `target`.
  void set_jump_target(std::uint64_t at, std::uint64_t target);
  // Writes the changed copy, executable, to `path`.
  void write(const std::filesystem::path& path) const;

 private:
  struct Section {
    std::string name;
    std::size_t address_field;  // file offset of sh_addr in its header
    std::uint64_t address, offset, size;
  };
  const Section& section(const std::string& name) const;
  std::size_t file_offset(std::uint64_t address) const;

  std::vector<std::uint8_t> bytes_;
  bool wide_ = true;  // ELFCLASS64
  std::vector<Section> sections_;
};

struct Mutation {
  std::string name;
  std::string program;  // the original
  std::string import;   // lazy_stub: the import whose PLT stub is changed
  std::int64_t shift;   // eh_frame_address: what is added to the address
  enum Kind { lazy_stub, eh_frame_address } kind;

  // Writes the changed copy to `path`. lazy_stub: the stub's jump to the
  // lazy binder (taken only on the first call, and never under
  // LD_BIND_NOW=1) is aimed at the second byte of the first `je` of .init,
  // code without a symbol of its own that the loader runs; eh_frame_address:
  // the .eh_frame section header's address is moved. Throws
  // std::runtime_error when the program lacks what the change needs.
  void write(const std::filesystem::path& path) const;
};

// For test names and messages.
inline void PrintTo(const Mutation& m, std::ostream* out) { *out << m.name; }

// The mutations of the example programs and of /bin/true (which a test skips
// where the system has none).
std::vector<Mutation> mutations();

}  // namespace brenk::test
