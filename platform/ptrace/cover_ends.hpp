// How many bytes from a block start a patch may cover: the ends of its safe
// runs (HitStubWriter::cover_ends), each an offset from 1 to `most`, kept as
// a set of bits so that a million blocks take no allocation each.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace brenk {

class CoverEnds {
 public:
  static constexpr std::size_t most = 127;

  CoverEnds() = default;
  CoverEnds(std::initializer_list<std::size_t> ends) {
    for (std::size_t end : ends) add(end);
  }

  // Requires 1 <= end <= most.
  void add(std::size_t end) { bits_[end / 64] |= std::uint64_t{1} << (end % 64); }
  bool empty() const { return (bits_[0] | bits_[1]) == 0; }
  bool contains(std::size_t end) const {
    return end <= most && (bits_[end / 64] >> (end % 64) & 1) != 0;
  }
  // The least end at least `least`, or 0 when there is none.
  std::size_t first_at_least(std::size_t least) const {
    if (least > most) return 0;
    const std::size_t word = least / 64;
    const std::uint64_t low = bits_[word] & (~std::uint64_t{0} << (least % 64));
    if (low != 0) return word * 64 + static_cast<std::size_t>(std::countr_zero(low));
    if (word == 0 && bits_[1] != 0)
      return 64 + static_cast<std::size_t>(std::countr_zero(bits_[1]));
    return 0;
  }
  // The least end, or 0 when there is none.
  std::size_t front() const { return first_at_least(1); }
  // The greatest end, or 0 when there is none.
  std::size_t back() const {
    if (bits_[1] != 0) return 127 - static_cast<std::size_t>(std::countl_zero(bits_[1]));
    if (bits_[0] != 0) return 63 - static_cast<std::size_t>(std::countl_zero(bits_[0]));
    return 0;
  }
  // The least end past `end`, or 0: for (e = front(); e != 0; e = next_after(e)).
  std::size_t next_after(std::size_t end) const { return first_at_least(end + 1); }

  friend bool operator==(const CoverEnds&, const CoverEnds&) = default;

 private:
  std::uint64_t bits_[2] = {0, 0};
};

}  // namespace brenk
