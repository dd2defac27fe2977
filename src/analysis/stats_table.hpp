// Per-function and per-block statistics records, and the tables that own them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "host_abi.hpp"

namespace brenk {

struct ProfileStats {
  ea_t address;              // the function's start or the block's breakpoint address
  std::uint32_t total_time;  // milliseconds attributed; additions wrap modulo 2^32
  std::uint32_t hits;        // hits counted; increments wrap modulo 2^32
};

// An ordered map from address to the record filed under it. The table owns
// its records; everything else refers to them through plain pointers, so a
// count added through one is seen through all.
class StatsTable {
 public:
  using Map = std::map<ea_t, std::unique_ptr<ProfileStats>>;

  // Files a zeroed record under `address`; an address already filed keeps its record.
  void file(ea_t address);
  // The record filed under `address`, or null. Never creates one.
  ProfileStats* find(ea_t address) const;
  std::size_t size() const { return records_.size(); }
  Map::const_iterator begin() const { return records_.begin(); }
  Map::const_iterator end() const { return records_.end(); }

 private:
  Map records_;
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
