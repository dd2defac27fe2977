// The stubs of the procedure linkage table (.plt, .plt.sec, .plt.got): each
// jumps through a slot that a dynamic relocation binds to an imported
// function, whose name the stub takes (shown as `name@plt`).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "elf/elf_image.hpp"
#include "elf/instruction_decoder.hpp"
#include "elf/program_bytes.hpp"

namespace brenk {

struct PltStub {
  std::uint64_t start;
  std::uint64_t end;
  std::string name;  // the imported symbol, mangled; empty when no slot names it
};

// The stubs of the PLT sections of `image`. A section is cut into stubs of its
// entry size; a section whose stubs do not each decode up to a jump is left
// out whole. `slots` maps slot addresses to symbol names.
std::vector<PltStub> find_plt_stubs(const ElfImage& image, const ProgramBytes& bytes,
                                    InstructionDecoder& decoder,
                                    const std::unordered_map<std::uint64_t, std::string>& slots);

}  // namespace brenk
