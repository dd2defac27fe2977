// The machine's wall clock, as the host answers it in real mode.
#pragma once

#include <cstdint>

#include "host_abi.hpp"

namespace brenk {

// The present: UTC seconds and milliseconds, with the local zone's offset and
// daylight saving state.
host_timeb real_wall_clock();

// The same record for another moment of the real-time clock (CLOCK_REALTIME),
// given in nanoseconds since 1970-01-01 00:00:00 UTC: the daylight saving
// state is the one in effect at that moment.
host_timeb wall_clock_at(std::int64_t realtime_ns);

}  // namespace brenk
