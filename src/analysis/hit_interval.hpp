// The time from one hit to the next, as the analysis counts it.
#pragma once

#include <cstdint>

#include "analysis/hit_log.hpp"

namespace brenk {

// Milliseconds from `earlier` to `later`, in 32-bit wrap-around arithmetic
// over the low 32 bits of the seconds.
std::uint32_t interval_ms(const HitTime& earlier, const HitTime& later);

// The hit before, kept for the interval to the next one: as milliseconds
// while the log keeps it so (the interval is then their difference, which
// equals interval_ms's sum modulo 2^32), else as the time record.
class PreviousHit {
 public:
  void take(const HitLog::const_iterator& hit) {
    counted_ = hit.counted();
    if (counted_)
      ms_ = hit.milliseconds();
    else
      time_ = (*hit).hit_time;
  }
  // The interval from the hit taken last to `later`.
  std::uint32_t interval_to(const HitLog::const_iterator& later) const {
    if (counted_ && later.counted()) {
      return static_cast<std::uint32_t>(static_cast<std::uint64_t>(later.milliseconds()) -
                                        static_cast<std::uint64_t>(ms_));
    }
    return interval_from_record(later);
  }

 private:
  std::uint32_t interval_from_record(const HitLog::const_iterator& later) const;

  bool counted_ = false;
  std::int64_t ms_ = 0;
  HitTime time_{};
};

}  // namespace brenk
