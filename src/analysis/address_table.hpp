// A table of values filed under addresses, for look-ups by the million.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_abi.hpp"

namespace brenk {

// Open addressing in one array, at most half full: a look-up reads one or two
// neighbouring slots, where a node-based map follows pointers through memory.
// Used where every hit of a log looks up its address.
template <class Value>
class AddressTable {
 public:
  // Room for `expected` addresses before the table grows.
  explicit AddressTable(std::size_t expected = 0) {
    std::size_t slots = 16;
    while (slots < 2 * expected) slots *= 2;
    slots_.resize(slots);
  }

  // The value filed under `address`; a value-initialised one is filed first
  // when there is none, and `added` says so. The reference holds until the
  // next call.
  Value& at(ea_t address, bool& added) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    Slot& slot = find(slots_, address);
    added = !slot.used;
    if (added) {
      slot.used = true;
      slot.address = address;
      ++count_;
    }
    return slot.value;
  }
  // The value filed under `address`, or null.
  const Value* find(ea_t address) const {
    const Slot& slot = find(slots_, address);
    return slot.used ? &slot.value : nullptr;
  }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    ea_t address = 0;
    bool used = false;
    Value value{};
  };

  template <class Slots>
  static auto& find(Slots& slots, ea_t address) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = static_cast<std::size_t>((address * std::uint64_t{0x9E3779B97F4A7C15u}) >> 32) & mask;
    while (slots[i].used && slots[i].address != address) i = (i + 1) & mask;
    return slots[i];
  }

  void grow() {
    std::vector<Slot> bigger(2 * slots_.size());
    for (Slot& s : slots_)
      if (s.used) find(bigger, s.address) = std::move(s);
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;  // a power of two in size
  std::size_t count_ = 0;
};

}  // namespace brenk
