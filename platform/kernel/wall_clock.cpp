#include "kernel/wall_clock.hpp"

#include <ctime>

namespace brenk {

host_timeb real_wall_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The zone's state changes at most once per second; ask the C library only
  // when the second changes, so a reading stays a few tens of nanoseconds.
  static time_t cached_second = -1;
  static host_timeb cached{};
  if (now.tv_sec != cached_second) {
    static const bool zone_read = (tzset(), true);
    (void)zone_read;
    tm local{};
    localtime_r(&now.tv_sec, &local);
    cached.timezone = static_cast<std::int16_t>(::timezone / 60);
    cached.dstflag = static_cast<std::int16_t>(local.tm_isdst > 0 ? 1 : 0);
    cached_second = now.tv_sec;
  }
  host_timeb out = cached;
  out.time = now.tv_sec;
  out.millitm = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
  return out;
}

}  // namespace brenk
