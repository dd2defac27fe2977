// The call-frame entries of `.eh_frame`: every function that a compiler
// emitted unwind information for has one, with its start and size. In a
// stripped program they are the main source of function ranges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "elf/byte_reader.hpp"

namespace brenk {

// What an FDE says about one function.
struct FrameDescription {
  std::uint64_t start;
  std::uint64_t end;   // exclusive
  std::uint64_t lsda;  // the address of the function's exception table (LSDA), or 0
};

// Reads the FDEs of an `.eh_frame` section whose contents are `bytes`, loaded
// at `address`; `address_size` is 4 or 8. They come in the order of the
// section; empty ranges and FDEs whose pointer encoding is not one a linker
// emits for them (absolute or pc-relative) are left out. Throws ReadError when
// an entry runs past the section or names no valid CIE.
std::vector<FrameDescription> read_eh_frame(std::span<const std::uint8_t> bytes,
                                            std::uint64_t address, int address_size);

// Reads a pointer of DWARF exception-handling encoding `encoding` at the
// reader's position, which is at `field_address`. Nothing when the encoding is
// omitted, indirect, or relative to a base other than the field (text, data,
// function, aligned). Throws ReadError past the end of the data.
std::optional<std::uint64_t> read_eh_pointer(ByteReader& in, std::uint8_t encoding,
                                             std::uint64_t field_address, int address_size);

}  // namespace brenk
