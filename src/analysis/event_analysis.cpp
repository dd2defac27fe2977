#include "analysis/event_analysis.hpp"

#include <algorithm>
#include <thread>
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

// The facts of every address the log holds, each worked out at its first hit.
// Neither the database nor the tables change while the analysis runs, so the
// host and the tables are asked once per address instead of once per hit; a
// log has many hits per block. The tables' records are filed in flat tables
// first, in one walk each, so that neither the hits nor the first hit of each
// address search the ordered maps.
class AddressFactsCache {
 public:
  AddressFactsCache(const BlockTable& blocks, const FunctionTable& functions)
      : facts_(blocks.size()), functions_(functions.size()) {
    bool added = false;
    for (const auto& [address, record] : blocks) facts_.at(address, added).block = record.get();
    for (const auto& [address, record] : functions) functions_.at(address, added) = record.get();
  }

  // The reference holds until the next call.
  const AddressFacts& at(ea_t address) {
    bool added = false;
    AddressFacts& facts = facts_.at(address, added);
    if (!facts.known) {
      facts.known = true;
      facts.function_start = host::is_function_start(host::get_flags(address));
      if (facts.function_start) facts.started_function = function_record(address);
      if (const func_t* f = host::get_func(address)) {
        facts.in_function = true;
        facts.holding_function = function_record(f->start_ea);
      }
    }
    return facts;
  }

 private:
  ProfileStats* function_record(ea_t start) const {
    ProfileStats* const* record = functions_.find(start);
    return record ? *record : nullptr;
  }

  AddressTable<AddressFacts> facts_;
  AddressTable<ProfileStats*> functions_;
};

// The analysis of a log whose every address is whole (AddressFacts::whole):
// it reports nothing, and every count and time it adds is a sum over the
// hits, so each address's hits and following time are summed first and added
// to the records once at the end; the additions wrap modulo 2^32 either way.
// The facts are asked in the order of the addresses' first hits, as the
// analysis hit by hit asks them. False, with no record changed, at the first
// address that is not whole: the log then needs the analysis hit by hit,
// which reports as it goes.
bool add_sums_by_address(const HitLog& log, AddressFactsCache& cache) {
  // A piece per million hits or so, on as many threads as the machine has
  // cores, up to 8.
  constexpr std::size_t hits_per_piece = std::size_t{1} << 20;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t pieces = std::min({cores, std::size_t{8}, log.size() / hits_per_piece + 1});
  const std::vector<AddressSum> sums = sum_by_address(log, pieces);
  for (const AddressSum& sum : sums) {
    if (!cache.at(sum.address).whole()) return false;
  }
  for (const AddressSum& sum : sums) {
    const AddressFacts& at = cache.at(sum.address);
    at.block->hits += sum.hits;
    at.block->total_time += sum.time_after;
    if (at.function_start) at.started_function->hits += sum.hits;
    if (at.in_function) at.holding_function->total_time += sum.time_after;
  }
  return true;
}

}  // namespace

void analyze_events(const HitLog& log, BlockTable& blocks, FunctionTable& functions) {
  host::msg("Analyzing the profiler event list...\n");
  AddressFactsCache cache(blocks, functions);
  if (add_sums_by_address(log, cache)) return;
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
}

}  // namespace brenk
