// Per-function and per-block statistics records, and the tables that own them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "host_abi.hpp"

namespace brenk {

struct ProfileStats {
  ea_t address;              // the function's start or the block's breakpoint address
  std::uint32_t total_time;  // milliseconds attributed; additions wrap modulo 2^32
  std::uint32_t hits;        // hits counted; increments wrap modulo 2^32
};

// An ordered map from address to the record filed under it. The table owns
// its records; everything else refers to them through plain pointers, so a
// count added through one is seen through all. A record never moves while
// its table lives. The records sit in blocks of many and the index is one
// sorted array: filing in ascending order, as the tables are built, appends.
class StatsTable {
 public:
  using Entry = std::pair<ea_t, ProfileStats*>;  // the address and its record
  using Index = std::vector<Entry>;

  StatsTable() = default;
  StatsTable(StatsTable&&) = default;
  StatsTable& operator=(StatsTable&&) = default;
  StatsTable(const StatsTable&) = delete;
  StatsTable& operator=(const StatsTable&) = delete;

  // Files a zeroed record under `address`; an address already filed keeps its record.
  void file(ea_t address);
  // The record filed under `address`, or null. Never creates one.
  ProfileStats* find(ea_t address) const;
  std::size_t size() const { return index_.size(); }
  Index::const_iterator begin() const { return index_.begin(); }
  Index::const_iterator end() const { return index_.end(); }

 private:
  std::deque<ProfileStats> records_;
  Index index_;  // ascending by address
};

// One record per function of the database, keyed by start address.
class FunctionTable : public StatsTable {};
// One record per breakpoint of the debugger, keyed by its address.
class BlockTable : public StatsTable {};

// From the database's function list as it is now.
FunctionTable build_function_table();
// From the debugger's breakpoint list as it is now. A record the host does not
// fill is skipped.
BlockTable build_block_table();

}  // namespace brenk
