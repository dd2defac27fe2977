#include "analysis/event_analysis.hpp"

#include "host/host.hpp"

namespace brenk {

std::uint32_t interval_ms(const HitTime& earlier, const HitTime& later) {
  auto seconds = static_cast<std::uint32_t>(later.time) - static_cast<std::uint32_t>(earlier.time);
  return seconds * 1000u + std::uint32_t{later.millitm} - std::uint32_t{earlier.millitm};
}

void analyze_events(const HitLog& log, BlockTable& blocks, FunctionTable& functions) {
  host::msg("Analyzing the profiler event list...\n");
  ea_t previous_address = 0;
  const HitTime* previous_time = nullptr;
  for (const HitEvent& event : log) {
    // A hit whose address has no block record (its breakpoint was gone when
    // the table was built) counts for no block; its function hit and the
    // interval that follows it are still handled below.
    if (ProfileStats* block = blocks.find(event.address)) ++block->hits;

    if (host::is_function_start(host::get_flags(event.address))) {
      if (ProfileStats* function = functions.find(event.address))
        ++function->hits;
      else
        host::msg("Internal Error: Invalid function I (%08X)\n", event.address);
    }

    if (previous_time) {
      std::uint32_t interval = interval_ms(*previous_time, event.hit_time);
      if (ProfileStats* block = blocks.find(previous_address))
        block->total_time += interval;
      else
        host::msg("Internal Error: Invalid block\n");
      // The function's share goes to the function that holds the previous
      // hit's address, whether or not that block had a record. A previous hit
      // in no function (a breakpoint of the user's outside every function)
      // gives no function any time, and no message.
      if (const func_t* f = host::get_func(previous_address)) {
        if (ProfileStats* function = functions.find(f->start_ea))
          function->total_time += interval;
        else
          host::msg("Internal Error: Invalid function II\n");
      }
    }
    previous_time = &event.hit_time;
    previous_address = event.address;
  }
}

}  // namespace brenk
