#include "analysis/hit_log.hpp"

#include "host/host.hpp"

namespace brenk {

HitTime read_hit_time() {
  host_timeb now = host::wall_clock();
  return HitTime{now.time, now.millitm, now.timezone, now.dstflag};
}

}  // namespace brenk
