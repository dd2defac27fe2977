// Which addresses of a program's code start a code head: a bit per byte of
// its executable regions, set as heads are written, so that a lookup costs no
// search through millions of heads.
#pragma once

#include <cstdint>
#include <vector>

#include "elf/program_bytes.hpp"

namespace brenk {

class CodeHeadMap {
 public:
  // Every bit clear, over the executable regions of `bytes`, which must
  // outlive the map.
  explicit CodeHeadMap(const ProgramBytes& bytes);

  // Marks `ea` as a code head's start; ignored outside the executable regions.
  void add(std::uint64_t ea);
  // Whether add(ea) was called.
  bool has(std::uint64_t ea) const;

 private:
  // The bit of `ea` in bits_, or false when no executable region holds it.
  bool locate(std::uint64_t ea, std::uint64_t& bit) const;

  const ProgramBytes& bytes_;
  std::vector<std::uint64_t> first_bit_;  // per executable region
  std::vector<std::uint64_t> bits_;
};

}  // namespace brenk
