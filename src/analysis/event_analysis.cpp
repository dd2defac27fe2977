#include "analysis/event_analysis.hpp"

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
  bool known = false;             // the facts below are worked out
  ProfileStats* block = nullptr;  // null: no block record under the address
  bool function_start = false;
  ProfileStats* started_function = nullptr;  // the record filed under a function start
  bool in_function = false;                  // get_func finds a function that holds it
  ProfileStats* holding_function = nullptr;  // that function's record, or null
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

}  // namespace

void analyze_events(const HitLog& log, BlockTable& blocks, FunctionTable& functions) {
  host::msg("Analyzing the profiler event list...\n");
  AddressFactsCache cache(blocks, functions);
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
      const std::uint32_t interval =
          counted && previous_counted
              ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) -
                                           static_cast<std::uint64_t>(previous_ms))
              : interval_ms(previous_counted ? time_of_milliseconds(previous_ms) : previous_time,
                            (*it).hit_time);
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
