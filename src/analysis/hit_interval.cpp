/*
 * Computes hit intervals from time records, first turning a previous hit kept as a millisecond
 * count back into seconds and milliseconds.
 */
#include "analysis/hit_interval.hpp"

namespace brenk {

std::uint32_t interval_ms(const HitTime& earlier, const HitTime& later) {
  auto seconds = static_cast<std::uint32_t>(later.time) - static_cast<std::uint32_t>(earlier.time);
  // From 5 s 900 ms to 6 s 100 ms this gives 1000 + 100 - 900 = 200.
  return seconds * 1000u + std::uint32_t{later.millitm} - std::uint32_t{earlier.millitm};
}

namespace {

// The seconds and milliseconds of `ms` milliseconds since 1970 (the fields
// interval_ms reads).
HitTime time_of_milliseconds(std::int64_t ms) {
  std::int64_t seconds = ms / 1000, millis = ms % 1000;
  // Division truncates toward zero, so -1 ms gives 0 and -1; the unsigned field needs second -1
  // and 999 ms instead.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return HitTime{seconds, static_cast<std::uint16_t>(millis), 0, 0};
}

}  // namespace

std::uint32_t PreviousHit::interval_from_record(const HitLog::const_iterator& later) const {
  return interval_ms(counted_ ? time_of_milliseconds(ms_) : time_, (*later).hit_time);
}

}  // namespace brenk
