// The machine's wall clock, as the host answers it in real mode.
#pragma once

#include "host_abi.hpp"

namespace brenk {

// UTC seconds and milliseconds, with the local zone's offset and daylight
// saving state.
host_timeb real_wall_clock();

}  // namespace brenk
