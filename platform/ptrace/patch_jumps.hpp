// The jumps a patched block start holds: a 5-byte `jmp rel32` to its stub, or
// a 2-byte `jmp rel8` to a hop (a 5-byte jump to the stub) nearby.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenk {

inline constexpr std::size_t patch_jump_size = 5;
inline constexpr std::size_t short_jump_size = 2;
// How far a short jump reaches, from the end of its two bytes.
inline constexpr std::int64_t short_jump_reach_back = -128;
inline constexpr std::int64_t short_jump_reach_on = 127;

}  // namespace brenk
