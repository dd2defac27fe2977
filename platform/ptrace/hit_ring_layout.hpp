// The shared hit ring as both sides see it: the program's stubs write it, the
// host drains it. One memory object (a memfd) is mapped in both; everything
// is addressed by offsets from its start.
//
// A recording thread takes slot number n with one atomic add on `head`, waits
// while n - `tail` >= capacity (the ring is full: it sleeps on the futex word
// `tail_futex`, after adding itself to `sleepers`), writes the slot at
// `slots + (n % capacity) * slot_size`, and writes the slot's `sequence`
// (n + 1) last: the host reads a slot only once its sequence says it is whole,
// and hands it back by advancing `tail` (waking the sleepers, if any).
#pragma once

#include <cstdint>

namespace brenk::hit_ring {

// Offsets in the shared memory.
inline constexpr std::uint64_t head_offset = 0;          // u64: slots taken
inline constexpr std::uint64_t tail_offset = 64;         // u64: slots handed back
inline constexpr std::uint64_t tail_futex_offset = 128;  // u32: low half of tail, for futex
inline constexpr std::uint64_t sleepers_offset = 192;    // u32: threads asleep on a full ring
inline constexpr std::uint64_t slots_offset = 4096;

// One recorded hit.
struct Slot {
  std::uint64_t address;         // the runtime address of the block start
  std::uint64_t tsc;             // the time stamp counter when it was recorded
  std::uint64_t thread_pointer;  // the thread's %fs:0 (the x86-64 TLS self pointer)
  std::uint64_t sequence;        // slot number + 1 once the slot is whole
};
static_assert(sizeof(Slot) == 32);
inline constexpr std::uint64_t slot_size = sizeof(Slot);

// The bytes the shared memory needs for `capacity` slots (a power of two).
constexpr std::uint64_t bytes_for(std::uint64_t capacity) {
  return slots_offset + capacity * slot_size;
}

}  // namespace brenk::hit_ring
