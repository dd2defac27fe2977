// Code pointers that the dynamic loader writes into the program's data: the
// targets of relative and absolute relocations that lie in executable code.
// They point at functions whose address is taken: virtual functions in
// vtables, entries of function-pointer tables, callbacks, IFUNC resolvers.
#pragma once

#include <cstdint>
#include <vector>

#include "elf/elf_image.hpp"
#include "elf/program_bytes.hpp"

namespace brenk {

// The targets, ascending and once each, of the allocated relocations of
// `image` that store an address: R_X86_64_RELATIVE, R_X86_64_IRELATIVE and
// R_X86_64_64 (R_386_RELATIVE, R_386_IRELATIVE and R_386_32) with a defined
// symbol or none, whose value lies in an executable region of `bytes`.
// Relocations that bind imports (JUMP_SLOT, GLOB_DAT of undefined symbols)
// point at no function of the program and are left out. A target may still be
// the middle of a function (a label whose address is taken) or data kept in
// executable code: the caller checks. Throws InputError when a relocation
// table is corrupt.
std::vector<std::uint64_t> read_code_pointers(const ElfImage& image, const ProgramBytes& bytes);

}  // namespace brenk
