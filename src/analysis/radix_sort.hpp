// A stable sort by a short unsigned key, in a few linear passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace brenk {

// Sorts `items` by key(item), ascending, keeping the order of items whose keys
// are equal. The keys hold no bit at or above `key_bits`. Each pass files the
// items by 11 bits of their keys, least significant first; a pass where every
// item has the same 11 bits is skipped.
template <class T, class Key>
void stable_radix_sort(std::vector<T>& items, unsigned key_bits, Key key) {
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  if (items.size() < 2) return;
  std::vector<T> filed(items.size());
  for (unsigned shift = 0; shift < key_bits; shift += kDigitBits) {
    std::array<std::size_t, kBuckets> count{};
    for (const T& item : items) ++count[(key(item) >> shift) & (kBuckets - 1)];
    if (count[(key(items.front()) >> shift) & (kBuckets - 1)] == items.size()) continue;
    std::size_t next = 0;
    for (std::size_t& c : count) next += std::exchange(c, next);
    for (T& item : items) filed[count[(key(item) >> shift) & (kBuckets - 1)]++] = std::move(item);
    items.swap(filed);
  }
}

}  // namespace brenk
