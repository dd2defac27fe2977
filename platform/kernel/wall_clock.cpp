#include "kernel/wall_clock.hpp"

#include <ctime>

namespace brenk {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// The record of `second` + `nanos` (0 to 999,999,999).
host_timeb wall_clock_of(time_t second, std::int64_t nanos) {
  // The zone's state changes at most once per second; ask the C library only
  // when the second changes, so a reading stays a few tens of nanoseconds.
  static bool cached_any = false;
  static time_t cached_second = 0;
  static host_timeb cached{};
  if (!cached_any || second != cached_second) {
    static const bool zone_read = (tzset(), true);
    (void)zone_read;
    tm local{};
    localtime_r(&second, &local);
    cached.timezone = static_cast<std::int16_t>(::timezone / 60);
    cached.dstflag = static_cast<std::int16_t>(local.tm_isdst > 0 ? 1 : 0);
    cached_second = second;
    cached_any = true;
  }
  host_timeb out = cached;
  out.time = second;
  out.millitm = static_cast<std::uint16_t>(nanos / kNanosPerMilli);
  return out;
}

}  // namespace

host_timeb real_wall_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return wall_clock_of(now.tv_sec, now.tv_nsec);
}

host_timeb wall_clock_at(std::int64_t realtime_ns) {
  // Whole seconds rounded down, so that a moment before 1970 keeps its
  // milliseconds within 0 to 999 as the C library's records do.
  std::int64_t second = realtime_ns / kNanosPerSecond;
  std::int64_t nanos = realtime_ns % kNanosPerSecond;
  if (nanos < 0) {
    --second;
    nanos += kNanosPerSecond;
  }
  return wall_clock_of(static_cast<time_t>(second), nanos);
}

}  // namespace brenk
