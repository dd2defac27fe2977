// The host's side of the shared hit ring (the layout is in hit_ring_layout.hpp):
// it maps the program's memory object and drains the slots the program's stubs
// made whole, handing them back so that the stubs can take them again.
//
// The host is the only writer of `tail` (and `tail_futex`); it reads `head`
// and the slots' `sequence` words with acquire loads, so the fields of a slot
// whose sequence says it is whole are read whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/unique_fd.hpp"
#include "ptrace/hit_ring_layout.hpp"

namespace brenk {

class HitRing {
 public:
  // Maps the memory object `fd` (e.g. the program's memfd opened through
  // /proc/PID/fd/N) shared, read-write, as a ring of `capacity` slots. The
  // descriptor stays the caller's: it may be closed once this returns. Throws
  // std::system_error when `capacity` is not a power of two, the object is
  // smaller than the ring, or the mapping fails.
  static HitRing map(int fd, std::uint64_t capacity);
  // A new, empty ring in a memory object of its own (memfd_create, ftruncate,
  // mmap), whose descriptor fd() keeps open so that another mapping can be
  // made of it. Throws std::system_error.
  static HitRing create(std::uint64_t capacity);

  HitRing(HitRing&& other) noexcept;
  HitRing& operator=(HitRing&& other) noexcept;
  HitRing(const HitRing&) = delete;
  HitRing& operator=(const HitRing&) = delete;
  ~HitRing();

  // The descriptor of a ring made by create(); -1 for a ring made by map().
  int fd() const { return fd_.get(); }
  std::uint64_t capacity() const { return capacity_; }
  // The start of the mapping (the ring's offset 0).
  std::byte* base() const { return base_; }

  // Slots taken by the program so far (`head`).
  std::uint64_t taken() const { return word(hit_ring::head_offset).load(std::memory_order_acquire); }
  // Slots handed back so far (`tail`).
  std::uint64_t handed_back() const {
    return word(hit_ring::tail_offset).load(std::memory_order_relaxed);
  }
  // Whether the slot at the tail is whole: drain() would hand over at least one.
  bool has_whole_slot() const { return whole(handed_back()); }
  // Whether the `count`-th slot from the tail (`count` at most the capacity)
  // is whole: one look at one slot, which tells whether a drain of `count`
  // slots would most likely hand them all over without reading a slot that a
  // thread is writing now.
  bool has_whole_slot_at(std::uint64_t count) const { return whole(handed_back() + count - 1); }

  // Calls on_slot(const hit_ring::Slot&) with a copy of each whole slot from
  // the tail on, in slot order, stopping at the first slot not whole yet; then
  // hands them all back at once (advancing `tail` and `tail_futex`). The stubs
  // asleep on a full ring are woken once a quarter of it is free again since
  // they were last woken, or when the slot at the new tail is not whole (it
  // may be a sleeper's own): a thread woken for every batch would run a
  // batch, sleep, and be woken again, each wake costing both sides a few
  // microseconds. Answers the number of slots handed over. At most `most`
  // slots are handed over.
  template <class F>
  std::size_t drain(F&& on_slot, std::uint64_t most = ~std::uint64_t{0}) {
    const std::uint64_t start = handed_back();
    std::uint64_t n = start;
    // At most `capacity` slots can be whole before the tail moves.
    const std::uint64_t limit = most < capacity_ ? most : capacity_;
    // In locals: what `on_slot` stores could otherwise be these members, and
    // each slot would read them again.
    const std::uint64_t mask = capacity_ - 1;
    const hit_ring::Slot* const slots =
        reinterpret_cast<const hit_ring::Slot*>(base_ + hit_ring::slots_offset);
    while (n - start < limit) {
      // A whole slot stays as it is until it is handed back: read in place.
      const hit_ring::Slot& slot = slots[n & mask];
      if (std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(slot.sequence))
              .load(std::memory_order_acquire) != n + 1) {
        break;
      }
      // The slots come from the recording core's cache: asking for a few
      // lines ahead overlaps their transfers. A read-ahead changes nothing
      // that is read; in a drain of a whole batch the slots ahead are whole
      // already, so no line a thread is writing is pulled away from it.
      if (n - start + prefetch_distance < limit)
        __builtin_prefetch(&slots[(n + prefetch_distance) & mask]);
      on_slot(slot);
      ++n;
    }
    if (n != start) hand_back(n, false);
    return static_cast<std::size_t>(n - start);
  }

  // Hands back the slot at the tail although it is not whole: for a slot taken
  // by a thread that will never write it (killed between taking and writing).
  // False, and nothing done, when that slot is whole or was not taken. Should
  // its thread write it after all, the drain ignores what it wrote (the
  // sequence is not the one the slot's next turn expects); a thread that was
  // only slow, though, may then write over the slot's next turn.
  bool skip_unwhole();

 private:
  HitRing(std::byte* base, std::uint64_t capacity, UniqueFd fd);

  std::atomic_ref<std::uint64_t> word(std::uint64_t offset) const {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + offset));
  }
  hit_ring::Slot* slot_at(std::uint64_t n) const {
    return reinterpret_cast<hit_ring::Slot*>(base_ + hit_ring::slots_offset) + (n & (capacity_ - 1));
  }
  // Whether slot number `n` is whole: its sequence is exactly n + 1.
  bool whole(std::uint64_t n) const {
    return std::atomic_ref<std::uint64_t>(slot_at(n)->sequence).load(std::memory_order_acquire) ==
           n + 1;
  }
  // Sets the tail to `tail`, and wakes the sleepers, if any, when `wake` is
  // true, the slot at `tail` is not whole, or a quarter of the ring has been
  // handed back since their last wake.
  void hand_back(std::uint64_t tail, bool wake);
  void unmap();

  // Slots (32 bytes each) read ahead in a drain.
  static constexpr std::uint64_t prefetch_distance = 64;

  std::byte* base_ = nullptr;
  std::uint64_t capacity_ = 0;
  // The tail when the sleepers were last woken, or last seen to be none.
  std::uint64_t woken_at_ = 0;
  UniqueFd fd_;
};

}  // namespace brenk
