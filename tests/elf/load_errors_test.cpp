// Files the ELF source must refuse: each gives an InputError whose one-line
// message names the file and the problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/input_error.hpp"
#include "elf/elf_database.hpp"
#include "test_elf_writer.hpp"

namespace brenk {
namespace {

using test::ScratchDir;
using test::TestElf;

// A minimal program: `ret` at 0x401000.
TestElf tiny_program() {
  TestElf elf;
  elf.entry = 0x401000;
  elf.sections = {{".text", 0x401000, {0xC3}, true}};
  return elf;
}

void put_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t v) {
  std::memcpy(bytes.data() + at, &v, sizeof v);
}
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  std::memcpy(bytes.data() + at, &v, sizeof v);
}
void put_u64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t v) {
  std::memcpy(bytes.data() + at, &v, sizeof v);
}
template <typename T>
T get(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// The file offset of the first program header (x86-64) of type `type`.
std::size_t segment_header(const std::vector<std::uint8_t>& bytes, std::uint32_t type) {
  const auto table = get<std::uint64_t>(bytes, 0x20);
  for (std::size_t i = 0; i < get<std::uint16_t>(bytes, 0x38); ++i)
    if (get<std::uint32_t>(bytes, table + i * 56) == type) return table + i * 56;
  throw std::runtime_error("no such segment");
}

// The file offset of the first section header (x86-64) of type `type`.
std::size_t section_header(const std::vector<std::uint8_t>& bytes, std::uint32_t type) {
  const auto table = get<std::uint64_t>(bytes, 0x28);
  for (std::size_t i = 0; i < get<std::uint16_t>(bytes, 0x3C); ++i)
    if (get<std::uint32_t>(bytes, table + i * 64 + 4) == type) return table + i * 64;
  throw std::runtime_error("no such section");
}

// Moves the symbol table's contents past the end of the file, after `rename`
// has changed its name (given the file offset of its section header).
std::function<void(std::vector<std::uint8_t>&)> symbols_outside(
    std::function<void(std::vector<std::uint8_t>&, std::size_t header)> rename) {
  return [rename](std::vector<std::uint8_t>& b) {
    const std::size_t header = section_header(b, 2);  // SHT_SYMTAB
    rename(b, header);
    put_u64(b, header + 0x18, b.size() + 0x1000);
  };
}

struct BadInput {
  const char* name;
  // Writes the file to refuse at the given path.
  std::function<void(const std::filesystem::path&)> make;
  const char* problem;  // a part of the message
};

// A copy of the C example with `change` applied to its bytes.
std::function<void(const std::filesystem::path&)> patched_example(
    std::function<void(std::vector<std::uint8_t>&)> change) {
  return [change](const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes = test::read_file(BRENK_EXAMPLE_C);
    change(bytes);
    test::write_file(path, bytes);
  };
}

std::function<void(const std::filesystem::path&)> written(TestElf elf) {
  return [elf](const std::filesystem::path& path) { test::write_test_elf(path, elf); };
}

TEST(ElfLoadErrors, RefusesBadFilesNamingThem) {
  TestElf aarch64 = tiny_program();
  aarch64.machine = 183;  // EM_AARCH64
  TestElf data_only = tiny_program();
  data_only.sections[0].executable = false;
  TestElf high = tiny_program();
  high.sections[0].address = 0x100000000;
  TestElf high_entry = tiny_program();
  high_entry.entry = 0x100000000;
  TestElf straddling = tiny_program();
  straddling.sections[0].address = 0xFFFFFFFF;

  const BadInput cases[] = {
      {"text",
       [](auto& p) {
         test::write_file(p, {'h', 'e', 'l', 'l', 'o', '\n'});
       },
       "not an ELF file"},
      {"empty", [](auto& p) { test::write_file(p, {}); }, "not an ELF file"},
      {"missing", [](auto&) {}, "cannot open"},
      {"identification cut", patched_example([](auto& b) { b.resize(10); }),
       "truncated ELF header"},
      {"header cut", patched_example([](auto& b) { b.resize(40); }),
       "truncated ELF header (40 bytes of 64)"},
      {"tail cut", patched_example([](auto& b) { b.resize(b.size() / 2); }), "corrupt"},
      {"section headers elsewhere", patched_example([](auto& b) { put_u64(b, 0x28, 0x7FFFFFFF0); }),
       "corrupt section header"},
      {"aarch64 header", patched_example([](auto& b) { put_u16(b, 0x12, 183); }),
       "unsupported machine 183"},
      {"aarch64 program", written(aarch64), "unsupported machine 183"},
      {"object file", patched_example([](auto& b) { put_u16(b, 0x10, 1); }), "not an executable"},
      {"no code", written(data_only), "has no code"},
      {"above 4 GiB", written(high), "does not fit 32-bit addresses"},
      {"across 4 GiB", written(straddling), "does not fit 32-bit addresses"},
      {"entry above 4 GiB", written(high_entry), "entry point 0x100000000 does not fit"},
      {"unknown class", patched_example([](auto& b) { b[4] = 3; }), "unknown ELF class 3"},
      {"unknown version", patched_example([](auto& b) { b[6] = 2; }), "unknown ELF version 2"},
      // Files the system refuses to run ("Exec format error").
      {"program header size", patched_example([](auto& b) { put_u16(b, 0x36, 48); }),
       "program header entries of 48 bytes, not 56"},
      {"no program headers", patched_example([](auto& b) { put_u16(b, 0x38, 0); }),
       "has no program headers"},
      {"interpreter no string", patched_example([](auto& b) {
         const std::size_t interp = segment_header(b, 3);  // PT_INTERP
         b[get<std::uint64_t>(b, interp + 8) + get<std::uint64_t>(b, interp + 32) - 1] = 'x';
       }),
       "the interpreter path does not end in a NUL byte"},
      // Sections are named in messages by index when they have no name, and
      // with their control bytes escaped.
      {"unnamed section outside",
       patched_example(symbols_outside([](auto& b, std::size_t header) { put_u32(b, header, 0); })),
       " (no name) lies outside the file"},
      {"control byte in name", patched_example(symbols_outside([](auto& b, std::size_t header) {
         const std::size_t names = get<std::uint64_t>(b, 0x28) + get<std::uint16_t>(b, 0x3E) * 64;
         b[get<std::uint64_t>(b, names + 0x18) + get<std::uint32_t>(b, header) + 4] = 0x01;
       })),
       "section .sym\\x01ab lies outside the file"},
  };
  ScratchDir dir;
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    c.make(path);
    try {
      load_elf_program(path);
      ADD_FAILURE() << "loaded";
    } catch (const InputError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(path + ": ")) << message;
      EXPECT_NE(message.find(c.problem), std::string::npos) << message;
      // One line of printable text that says what is wrong.
      EXPECT_TRUE(std::all_of(message.begin(), message.end(), [](unsigned char byte) {
        return byte >= 0x20 && byte < 0x7F;
      })) << message;
      EXPECT_EQ(message.find("no error"), std::string::npos) << message;
    }
  }
}

TEST(ElfLoadErrors, HandBuiltProgramLoads) {
  // The same writer's output, unchanged, is accepted: the refusals above are
  // due to the change each makes.
  ScratchDir dir;
  test::write_test_elf(dir / "tiny", tiny_program());
  ElfProgram program = load_elf_program(dir / "tiny");
  ASSERT_EQ(program.db.function_count(), 1u);
  EXPECT_EQ(*program.db.function_name(0x401000), "_start");
  EXPECT_EQ(program.db.flags(0x401000), FF_CODE | FF_FUNC);
}

}  // namespace
}  // namespace brenk
