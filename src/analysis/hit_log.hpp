// The hit log of one profiling run: every breakpoint hit with its wall-clock
// time, in arrival order.
#pragma once

#include <cstdint>
#include <list>

#include "host_abi.hpp"

namespace brenk {

// The wall-clock time of one hit, laid out as the C library's timeb record
// with 64-bit seconds.
struct HitTime {
  std::int64_t time;      // seconds since 1970-01-01 00:00:00 UTC
  std::uint16_t millitm;  // milliseconds within that second, 0 to 999
  std::int16_t timezone;  // the zone's standard-time offset, minutes west of UTC
  std::int16_t dstflag;   // 1 while daylight saving time is in effect
};

struct HitEvent {
  ea_t address;  // the breakpoint that was reached
  HitTime hit_time;
};

// Appended at the back only, never reordered; copied whole by the finish step.
using HitLog = std::list<HitEvent>;

// Reads the wall clock through the host.
HitTime read_hit_time();

}  // namespace brenk
