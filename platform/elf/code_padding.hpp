// What compilers and assemblers put between functions, and the marker that
// control-flow protection puts at the start of a function whose address is
// taken.
#pragma once

#include <cstdint>
#include <span>

#include "elf/brief_decoder.hpp"
#include "elf/instruction_decoder.hpp"

namespace brenk {

// How many of `bytes` (code at `address`) are padding from their start: nops
// of every length (nop, xchg ax,ax, nopw/nopl with prefixes), int3 filler,
// zero bytes, and the lea esi,[esi+0] forms that older assemblers pad i386
// code with. `brief` tells what each instruction is, `detailed` (with
// details) decodes a lea again for its operands.
std::size_t padding_length(BriefDecoder& brief, InstructionDecoder& detailed,
                           std::span<const std::uint8_t> bytes, std::uint64_t address);

// Whether `bytes` start with endbr64 (F3 0F 1E FA) or endbr32 (F3 0F 1E FB).
bool starts_with_endbr(std::span<const std::uint8_t> bytes);

}  // namespace brenk
