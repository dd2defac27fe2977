#include "analysis/event_analysis.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/address_sums.hpp"
#include "analysis/address_table.hpp"
#include "analysis/hit_interval.hpp"
#include "host/host.hpp"

namespace brenk {

namespace {

// What the analysis needs to know of one hit address: its block record, the
// function-start test and, for the time that follows a hit there, the record
// of the function that holds it.
struct AddressFacts {
  ProfileStats* block = nullptr;             // null: no block record under the address
  ProfileStats* started_function = nullptr;  // the record filed under a function start
  ProfileStats* holding_function = nullptr;  // the record of the function that holds it, or null
  bool known = false;                        // the facts are worked out
  bool function_start = false;
  bool in_function = false;  // get_func finds a function that holds it

  // Every hit here and every interval after one finds the records it adds
  // to: nothing for the analysis to report.
  bool whole() const {
    return block && (!function_start || started_function) && (!in_function || holding_function);
  }
};

// The records of the function table, filed in a flat table in one walk.
class FunctionRecords {
 public:
  explicit FunctionRecords(const FunctionTable& functions) : records_(functions.size()) {
    bool added = false;
    for (const auto& [address, record] : functions) records_.at(address, added) = record;
  }
  // The record filed under the function start `start`, or null.
  ProfileStats* at(ea_t start) const {
    ProfileStats* const* record = records_.find(start);
    return record ? *record : nullptr;
  }

 private:
  AddressTable<ProfileStats*> records_;
};

// The facts of `address`, whose block record is `block` (or null), as the
// database and the function records give them.
AddressFacts facts_of(ea_t address, ProfileStats* block, const FunctionRecords& functions) {
  AddressFacts facts;
  facts.known = true;
  facts.block = block;
  facts.function_start = host::is_function_start(host::get_flags(address));
  if (facts.function_start) facts.started_function = functions.at(address);
  if (const func_t* f = host::get_func(address)) {
    facts.in_function = true;
    facts.holding_function = functions.at(f->start_ea);
  }
  return facts;
}

// The facts of every address the log holds, each worked out at its first hit.
// Neither the database nor the tables change while the analysis runs, so the
// host and the tables are asked once per address instead of once per hit; a
// log has many hits per block. The block records are filed in a flat table
// first, in one walk, so that neither the hits nor the first hit of each
// address search the ordered map.
class AddressFactsCache {
 public:
  AddressFactsCache(const BlockTable& blocks, const FunctionRecords& functions)
      : facts_(blocks.size()), functions_(functions) {
    bool added = false;
    for (const auto& [address, record] : blocks) facts_.at(address, added).block = record;
  }

  // The reference holds until the next call.
  const AddressFacts& at(ea_t address) {
    bool added = false;
    AddressFacts& facts = facts_.at(address, added);
    if (!facts.known) {
      facts = facts_of(address, facts.block, functions_);
      asked_.push_back(address);
    }
    return facts;
  }

  // Every address at() was asked for, once each, ascending.
  std::vector<ea_t> asked() {
    std::sort(asked_.begin(), asked_.end());
    return std::move(asked_);
  }

 private:
  AddressTable<AddressFacts> facts_;
  const FunctionRecords& functions_;
  std::vector<ea_t> asked_;
};

// The analysis of a log whose every address is whole (AddressFacts::whole):
// it reports nothing, and every count and time it adds is a sum over the
// hits, so each address's hits and following time are summed first and added
// to the records once at the end; the additions wrap modulo 2^32 either way,
// so their order does not matter. With nothing to report, the facts are
// worked out in ascending address order, where the block records are found
// by walking the block table alongside and the database answers fastest.
// False, with no record changed, at the first address that is not whole: the
// log then needs the analysis hit by hit, which reports as it goes. True with
// every address of the log, ascending, in `addresses`.
bool add_sums_by_address(const HitLog& log, const BlockTable& blocks,
                         const FunctionRecords& functions, std::vector<ea_t>& addresses) {
  // A piece per 128 Ki hits or so, on as many threads as the machine has
  // cores, up to 16.
  constexpr std::size_t hits_per_piece = std::size_t{1} << 17;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t pieces = std::min({cores, std::size_t{16}, log.size() / hits_per_piece + 1});
  const std::vector<AddressSum> sums = sum_by_address(log, pieces);
  std::vector<AddressFacts> facts;
  facts.reserve(sums.size());
  auto block = blocks.begin();
  for (const AddressSum& sum : sums) {
    while (block != blocks.end() && block->first < sum.address) ++block;
    ProfileStats* record =
        block != blocks.end() && block->first == sum.address ? block->second : nullptr;
    facts.push_back(facts_of(sum.address, record, functions));
    if (!facts.back().whole()) return false;
  }
  addresses.reserve(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const AddressSum& sum = sums[i];
    const AddressFacts& at = facts[i];
    at.block->hits += sum.hits;
    at.block->total_time += sum.time_after;
    if (at.function_start) at.started_function->hits += sum.hits;
    if (at.in_function) at.holding_function->total_time += sum.time_after;
    addresses.push_back(sum.address);
  }
  return true;
}

}  // namespace

std::vector<ea_t> analyze_events(const HitLog& log, BlockTable& blocks, FunctionTable& functions) {
  host::msg("Analyzing the profiler event list...\n");
  const FunctionRecords function_records(functions);
  std::vector<ea_t> addresses;
  if (add_sums_by_address(log, blocks, function_records, addresses)) return addresses;
  AddressFactsCache cache(blocks, function_records);
  // What the interval after the previous hit needs of it: the cache may move
  // its facts, so the two records are copied.
  ProfileStats* previous_block = nullptr;
  bool previous_in_function = false;
  ProfileStats* previous_holding_function = nullptr;
  PreviousHit previous;
  bool first = true;
  for (auto it = log.begin(), end = log.end(); it != end; ++it) {
    const ea_t address = it.address();
    const AddressFacts& facts = cache.at(address);
    // A hit whose address has no block record (its breakpoint was gone when
    // the table was built) counts for no block; its function hit and the
    // interval that follows it are still handled below.
    if (facts.block) ++facts.block->hits;

    if (facts.function_start) {
      if (facts.started_function)
        ++facts.started_function->hits;
      else
        host::msg("Internal Error: Invalid function I (%08X)\n", address);
    }

    if (!first) {
      const std::uint32_t interval = previous.interval_to(it);
      if (previous_block)
        previous_block->total_time += interval;
      else
        host::msg("Internal Error: Invalid block\n");
      // The function's share goes to the function that holds the previous
      // hit's address, whether or not that block had a record. A previous hit
      // in no function (a breakpoint of the user's outside every function)
      // gives no function any time, and no message.
      if (previous_in_function) {
        if (previous_holding_function)
          previous_holding_function->total_time += interval;
        else
          host::msg("Internal Error: Invalid function II\n");
      }
    }
    previous.take(it);
    previous_block = facts.block;
    previous_in_function = facts.in_function;
    previous_holding_function = facts.holding_function;
    first = false;
  }
  return cache.asked();
}

}  // namespace brenk
