// The bytes of a program's loaded image by link-time address, as the file
// holds them: what the disassembler decodes and jump tables are read from.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "elf/elf_image.hpp"

namespace brenk {

struct ByteRegion {
  std::uint64_t start;
  std::span<const std::uint8_t> bytes;
  bool executable;
  std::uint64_t end() const { return start + bytes.size(); }
};

class ProgramBytes {
 public:
  // The allocated sections with file contents, at the addresses where the
  // loadable segments map them (ElfSection::address); when the file has no
  // section headers, or no code section that the segments map, the file-backed
  // parts of the loadable segments. Throws InputError when one lies outside
  // the file.
  explicit ProgramBytes(const ElfImage& image);

  // The executable regions in ascending address order.
  const std::vector<ByteRegion>& code() const { return code_; }
  // The executable region that holds `address`, or null.
  const ByteRegion* code_at(std::uint64_t address) const;
  // The bytes from `address` to the end of the region that holds it; empty
  // when none does.
  std::span<const std::uint8_t> from(std::uint64_t address) const;
  // `size` bytes at `address` when one region holds them all; empty otherwise.
  std::span<const std::uint8_t> read(std::uint64_t address, std::uint64_t size) const;

 private:
  static const ByteRegion* find(const std::vector<ByteRegion>& regions, std::uint64_t address);

  std::vector<ByteRegion> code_;
  std::vector<ByteRegion> all_;  // ascending, executable or not
};

}  // namespace brenk
