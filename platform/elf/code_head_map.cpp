#include "elf/code_head_map.hpp"

#include <algorithm>

namespace brenk {

CodeHeadMap::CodeHeadMap(const ProgramBytes& bytes) : bytes_(bytes) {
  std::uint64_t total = 0;
  for (const ByteRegion& region : bytes.code()) {
    first_bit_.push_back(total);
    total += region.bytes.size();
  }
  bits_.assign((total + 63) / 64, 0);
}

bool CodeHeadMap::locate(std::uint64_t ea, std::uint64_t& bit) const {
  const std::vector<ByteRegion>& code = bytes_.code();
  auto it = std::upper_bound(code.begin(), code.end(), ea,
                             [](std::uint64_t a, const ByteRegion& r) { return a < r.start; });
  if (it == code.begin()) return false;
  --it;
  if (ea - it->start >= it->bytes.size()) return false;
  bit = first_bit_[static_cast<std::size_t>(it - code.begin())] + (ea - it->start);
  return true;
}

void CodeHeadMap::add(std::uint64_t ea) {
  std::uint64_t bit;
  if (locate(ea, bit)) bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

bool CodeHeadMap::has(std::uint64_t ea) const {
  std::uint64_t bit;
  return locate(ea, bit) && (bits_[bit / 64] >> (bit % 64) & 1) != 0;
}

}  // namespace brenk
