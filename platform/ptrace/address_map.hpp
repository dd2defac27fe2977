// A map from addresses of the process to small values, for a million
// breakpoints and more: open addressing in one array (linear probing), so a
// lookup costs a cache line or two where a node-based map costs several, and
// an insert allocates nothing until the array grows. No order; no address may
// be ~0 (it marks a free slot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ptrace/page_population.hpp"
#include "ptrace/remote_address.hpp"

namespace brenk {

template <class Value>
class AddressMap {
 public:
  Value* find(RemoteAddress at) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(at);; i = (i + 1) & mask_) {
      if (slots_[i].key == at.value) return &slots_[i].value;
      if (slots_[i].key == free_key) return nullptr;
    }
  }
  const Value* find(RemoteAddress at) const { return const_cast<AddressMap*>(this)->find(at); }
  // Starts loading the slot where `at` is looked for first: a loop over many
  // addresses asks for the one some steps ahead, so that its look-up finds
  // the slot in the cache rather than waiting on memory.
  void prefetch(RemoteAddress at) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(at)], 1);
  }
  bool contains(RemoteAddress at) const { return find(at) != nullptr; }

  // Sets the value of `at`; true when `at` was new to the map.
  bool insert_or_assign(RemoteAddress at, const Value& value) {
    if ((size_ + 1) * 2 > slots_.size()) grow(size_ + 1);
    for (std::size_t i = home(at);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == at.value) {
        slot.value = value;
        return false;
      }
      if (slot.key == free_key) {
        slot = Slot{at.value, value};
        ++size_;
        return true;
      }
    }
  }

  // Room for `count` addresses without growing.
  void reserve(std::size_t count) {
    if (count * 2 > slots_.size()) grow(count);
  }
  std::size_t size() const { return size_; }

  // fn(RemoteAddress, Value&) for every address, in no order.
  template <class Fn>
  void for_each(Fn&& fn) {
    for (Slot& slot : slots_) {
      if (slot.key != free_key) fn(RemoteAddress{slot.key}, slot.value);
    }
  }
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& slot : slots_) {
      if (slot.key != free_key) fn(RemoteAddress{slot.key}, slot.value);
    }
  }

  // Removes every address for which pred(RemoteAddress, const Value&) holds.
  template <class Pred>
  void erase_if(Pred&& pred) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size(), Slot{});
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.key != free_key && !pred(RemoteAddress{slot.key}, slot.value)) place(slot);
    }
  }

 private:
  static constexpr std::uint64_t free_key = ~std::uint64_t{0};
  // Threads that make a large array's fresh pages present.
  static constexpr std::size_t populating_threads = 8;
  struct Slot {
    std::uint64_t key = free_key;
    Value value{};
  };

  std::size_t home(RemoteAddress at) const {
    // The addresses of one 64-byte line of code go to 64 slots side by side,
    // at a place of the array that Fibonacci hashing picks for the line: the
    // block starts near one block are found in the same few cache lines.
    const auto line = static_cast<std::size_t>(((at.value >> 6) * 0x9E3779B97F4A7C15ull) >> shift_);
    return (line & ~std::size_t{63}) | static_cast<std::size_t>(at.value & 63);
  }
  void place(const Slot& slot) {
    std::size_t i = home(RemoteAddress{slot.key});
    while (slots_[i].key != free_key) i = (i + 1) & mask_;
    slots_[i] = slot;
    ++size_;
  }
  // At most half full with `count` addresses: probes stay short.
  void grow(std::size_t count) {
    std::size_t capacity = 64;
    int bits = 6;
    while (count * 2 > capacity) {
      capacity *= 2;
      ++bits;
    }
    std::vector<Slot> old = std::move(slots_);
    slots_ = {};
    slots_.reserve(capacity);
    populate_room(slots_, capacity, populating_threads);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - bits;
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.key != free_key) place(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace brenk
