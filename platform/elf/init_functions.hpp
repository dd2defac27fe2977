// The functions that the dynamic loader calls around main: DT_INIT, DT_FINI
// and the entries of the init, pre-init and fini arrays. No call in the
// program leads to them, and in a stripped program often nothing else says
// where they start (the C runtime's _init has neither a sized symbol nor a
// call-frame entry).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf/elf_image.hpp"
#include "elf/program_bytes.hpp"

namespace brenk {

struct InitFunction {
  std::uint64_t start;
  std::string name;  // "_init" or "_fini" for DT_INIT and DT_FINI; empty for array entries
};

// The functions named by the dynamic segment (PT_DYNAMIC, what the loader
// reads; never the section headers): DT_INIT and DT_FINI in the order of
// their entries, then the array entries, read from `bytes` as the loader
// fills them (an x86-64 slot with a relative relocation holds its addend; a
// slot with another relocation is left out, as are null and all-ones entries).
// Entries past a DT_NULL or a truncated last entry are ignored. Throws
// InputError when the dynamic segment lies outside the file.
std::vector<InitFunction> read_init_functions(const ElfImage& image, const ProgramBytes& bytes);

}  // namespace brenk
