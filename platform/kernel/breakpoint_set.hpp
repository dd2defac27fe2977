// The kernel's breakpoints: a set of addresses, listed in ascending order.
// Made for the two bulk users: the plug-in's walk adds a breakpoint at every
// block start in ascending order (each one an append), and the finish step
// deletes them all in ascending order again (each one a mark, found from the
// one deleted before). The listing is made whole again only when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_abi.hpp"

namespace brenk {

class BreakpointSet {
 public:
  // Adds `ea`; false when it is there already. Above every address present it
  // is an append; below, an insertion in place.
  bool add(ea_t ea);
  // Deletes `ea`; false when it is not there.
  bool remove(ea_t ea);
  bool contains(ea_t ea) const;
  std::size_t size() const { return addresses_.size() - removed_count_; }
  // Every address, ascending; valid until the next change.
  const std::vector<ea_t>& list() const;

 private:
  // The position of `ea` in addresses_, or npos. Tries the place after the
  // last one found first: deletions come in ascending order.
  std::size_t find(ea_t ea) const;
  void compact() const;
  static constexpr std::size_t npos = ~std::size_t{0};

  // Ascending, removed ones included until the next compact; removed_ is
  // parallel to it (1: deleted).
  mutable std::vector<ea_t> addresses_;
  mutable std::vector<std::uint8_t> removed_;
  mutable std::size_t removed_count_ = 0;
  mutable std::size_t hint_ = 0;
};

}  // namespace brenk
