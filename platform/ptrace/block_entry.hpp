// A block that stays a trap (too short for a patch: a lone `ret` before the
// next block) but is reached through a stub of its own, its entry stub, by the
// direct branches that lead to it: each one's displacement is rewritten to
// the stub, and branches copied into other stubs aim there when written. The
// int3 at the block start stays, for every other way in (the fall-through from
// the block before, indirect jumps, returns).
//
// The entry stub begins with a gate, a 2-byte `jmp rel8` whose displacement
// byte alone decides where the stub goes: open, on into the recording; closed,
// to a 5-byte jump back to the block itself, where the int3 catches the hit.
// One byte written flips it, safe while threads run through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ptrace/remote_address.hpp"

namespace brenk {

namespace entry_gate {
inline constexpr std::uint8_t opcode = 0xEB;  // jmp rel8
// The gate's displacement byte: past the jump back (open), or onto it (closed).
inline constexpr std::uint8_t open = 0x05;
inline constexpr std::uint8_t closed = 0x00;
// The gate and the jump back to the block, before the stub proper.
inline constexpr std::size_t prefix_size = 7;
// Where the displacement byte lies, from the entry stub's start.
inline constexpr std::size_t byte_offset = 1;
}  // namespace entry_gate

// One branch of the program pointed at an entry stub.
struct RetargetedBranch {
  RemoteAddress displacement;  // where its 4 displacement bytes lie
  std::array<std::uint8_t, 4> original;
  std::array<std::uint8_t, 4> retargeted;
};

struct BlockEntry {
  RemoteAddress stub;  // the entry stub; its gate byte at stub + entry_gate::byte_offset
  bool open = true;    // closed while its breakpoint is removed
  bool reached = false;  // some branch, the program's or a stub's copy, leads to it
  std::vector<RetargetedBranch> branches;
};

}  // namespace brenk
