// The landing pads of a function's exception table (the LSDA that its FDE
// points to, in `.gcc_except_table`): code that only the unwinder enters, so
// the control flow from the function's start never reaches it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brenk {

// Appends to `pads` the landing pads of the LSDA whose bytes, from its start
// to the end of its section, are `bytes`, loaded at `address`, for the
// function [start, end). Pads outside the function are left out. Throws
// ReadError when the table runs past the bytes.
void read_landing_pads(std::span<const std::uint8_t> bytes, std::uint64_t address,
                       std::uint64_t start, std::uint64_t end, int address_size,
                       std::vector<std::uint64_t>& pads);

}  // namespace brenk
