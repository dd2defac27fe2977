#include "analysis/event_analysis.hpp"

#include <vector>

#include "analysis/address_table.hpp"
#include "host/host.hpp"

namespace brenk {

std::uint32_t interval_ms(const HitTime& earlier, const HitTime& later) {
  auto seconds = static_cast<std::uint32_t>(later.time) - static_cast<std::uint32_t>(earlier.time);
  return seconds * 1000u + std::uint32_t{later.millitm} - std::uint32_t{earlier.millitm};
}

namespace {

// The seconds and milliseconds of `ms` milliseconds since 1970 (the fields
// interval_ms reads).
HitTime time_of_milliseconds(std::int64_t ms) {
  std::int64_t seconds = ms / 1000, millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return HitTime{seconds, static_cast<std::uint16_t>(millis), 0, 0};
}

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

// The interval from a hit kept at `earlier_ms` (when `earlier_counted`, else
// at `earlier`) to the hit at `later`, as interval_ms counts it: from two
// counted hits it is their difference, which equals interval_ms's sum modulo
// 2^32.
std::uint32_t interval_to(bool earlier_counted, std::int64_t earlier_ms, const HitTime& earlier,
                          const HitLog::const_iterator& later) {
  if (earlier_counted && later.counted()) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(later.milliseconds()) -
                                      static_cast<std::uint64_t>(earlier_ms));
  }
  return interval_ms(earlier_counted ? time_of_milliseconds(earlier_ms) : earlier,
                     (*later).hit_time);
}

// The analysis of a log whose every address is whole (AddressFacts::whole):
// it reports nothing, and every count and time it adds is a sum over the
// hits, so each address's hits and following time are summed first and added
// to the records once at the end; the additions wrap modulo 2^32 either way.
// The sums sit in the order of the addresses' first hits, found through a
// table of the addresses hit only, which stays small where a log has many
// hits per address. False, with no record changed, at the first address that
// is not whole: the log then needs the analysis hit by hit, which reports as
// it goes.
bool sum_by_address(const HitLog& log, AddressFactsCache& cache) {
  struct Sums {
    const AddressFacts* facts;
    std::uint32_t hits;
    std::uint32_t time_after;
  };
  std::vector<Sums> sums;
  AddressTable<std::uint32_t> index_of;  // an address's index in `sums`
  Sums* previous = nullptr;
  bool previous_counted = false;
  std::int64_t previous_ms = 0;
  HitTime previous_time{};
  for (auto it = log.begin(), end = log.end(); it != end; ++it) {
    bool added = false;
    std::uint32_t& index = index_of.at(it.address(), added);
    if (added) {
      const AddressFacts& facts = cache.at(it.address());
      if (!facts.whole()) return false;
      index = static_cast<std::uint32_t>(sums.size());
      const std::size_t previous_index =
          previous ? static_cast<std::size_t>(previous - sums.data()) : 0;
      sums.push_back(Sums{&facts, 0, 0});
      if (previous) previous = sums.data() + previous_index;
    }
    Sums& here = sums[index];
    ++here.hits;
    if (previous)
      previous->time_after += interval_to(previous_counted, previous_ms, previous_time, it);
    previous = &here;
    previous_counted = it.counted();
    if (previous_counted)
      previous_ms = it.milliseconds();
    else
      previous_time = (*it).hit_time;
  }
  for (const Sums& sum : sums) {
    const AddressFacts& facts = *sum.facts;
    facts.block->hits += sum.hits;
    facts.block->total_time += sum.time_after;
    if (facts.function_start) facts.started_function->hits += sum.hits;
    if (facts.in_function) facts.holding_function->total_time += sum.time_after;
  }
  return true;
}

}  // namespace

void analyze_events(const HitLog& log, BlockTable& blocks, FunctionTable& functions) {
  host::msg("Analyzing the profiler event list...\n");
  AddressFactsCache cache(blocks, functions);
  if (sum_by_address(log, cache)) return;
  // What the interval after the previous hit needs of it: the cache may move
  // its facts, so the two records are copied.
  ProfileStats* previous_block = nullptr;
  bool previous_in_function = false;
  ProfileStats* previous_holding_function = nullptr;
  // The previous hit's time: as milliseconds while the log keeps it so (the
  // interval is then their difference, which equals interval_ms's sum modulo
  // 2^32), else as the record.
  bool previous_counted = false;
  std::int64_t previous_ms = 0;
  HitTime previous_time{};
  bool first = true;
  for (auto it = log.begin(), end = log.end(); it != end; ++it) {
    const ea_t address = it.address();
    const bool counted = it.counted();
    const std::int64_t ms = counted ? it.milliseconds() : 0;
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
      const std::uint32_t interval = interval_to(previous_counted, previous_ms, previous_time, it);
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
    previous_counted = counted;
    if (counted)
      previous_ms = ms;
    else
      previous_time = (*it).hit_time;
    previous_block = facts.block;
    previous_in_function = facts.in_function;
    previous_holding_function = facts.holding_function;
    first = false;
  }
}

}  // namespace brenk
