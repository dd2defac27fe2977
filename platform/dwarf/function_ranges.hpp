// The innermost function at each address: the code ranges of functions and of
// the functions inlined into them, the deeper range winning where they nest.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace brenk {

class FunctionRanges {
 public:
  // [lo, hi) belongs to the function `name` (an index the caller keeps),
  // `depth` levels down its unit's tree of functions.
  void add(std::uint64_t lo, std::uint64_t hi, unsigned depth, std::uint32_t name);
  // Lays the ranges out, deeper over shallower; call once after the last add.
  void finish();
  // The name of the innermost range holding `address`, if any.
  std::optional<std::uint32_t> at(std::uint64_t address) const;

 private:
  struct Range {
    std::uint64_t lo, hi;
    unsigned depth;
    std::uint32_t name;
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<Range> ranges_;
  // Where each stretch starts and whose it is (kNone for a gap), by address.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> stretches_;
};

}  // namespace brenk
