// Switch dispatch through a table of targets, recognised in the code that
// compilers emit for it, so that the disassembler can follow the cases.
#pragma once

#include <capstone/capstone.h>

#include <cstdint>
#include <span>
#include <vector>

#include "elf/instruction_decoder.hpp"
#include "elf/program_bytes.hpp"

namespace brenk {

// The targets of the indirect jump `jump`, when it dispatches through a table
// whose size a bounds check proves. `run` holds the addresses of the
// instructions executed straight before the jump, oldest first (a linear run:
// conditional jumps in it are taken as not taken); `lookback` re-decodes them
// and must not be the decoder that holds `jump`.
//
// The run is evaluated register by register: a `cmp r, N` followed by `ja`
// (or `jae`) bounds r; moves, lea, shifts and adds carry the bounded index
// into an address table + index * size; a load from there is a table entry,
// and the jump goes either through an absolute entry or to an entry added to a
// base address (the position-independent form). This covers the code gcc and
// clang emit at every optimisation level, for x86-64 and non-PIC i386.
// Every target must lie in an executable region. Empty when nothing matches.
std::vector<std::uint64_t> jump_table_targets(InstructionDecoder& lookback,
                                              const ProgramBytes& bytes,
                                              std::span<const std::uint64_t> run,
                                              const cs_insn& jump);

}  // namespace brenk
