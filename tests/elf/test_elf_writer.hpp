// Small ELF files written for tests: a few sections with given bytes, one
// loadable segment per section, and function symbols.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brenk::test {

struct TestElf {
  struct Section {
    std::string name;
    std::uint64_t address;
    std::vector<std::uint8_t> bytes;
    bool executable;
  };
  struct Symbol {
    std::string name;
    std::uint64_t address;
    std::uint64_t size;
  };

  // A dynamic relocation without a symbol: RELA with `addend` on x86-64,
  // REL on i386 (whose addend is what the slot holds).
  struct Relocation {
    std::uint64_t offset;
    std::uint32_t type;
    std::int64_t addend;
  };

  int bits = 64;
  std::uint16_t machine = 62;  // EM_X86_64
  std::uint16_t type = 2;      // ET_EXEC
  std::uint64_t entry = 0;
  std::vector<Section> sections;
  std::vector<Symbol> symbols;          // STT_FUNC, in the section that holds their address
  std::vector<Relocation> relocations;  // in .rela.dyn (.rel.dyn on i386) when any
};

// Writes `elf` to `path`; throws std::runtime_error when it cannot.
void write_test_elf(const std::filesystem::path& path, const TestElf& elf);

// The bytes of a file, and writing bytes as a file.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A directory of its own for one test, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace brenk::test
