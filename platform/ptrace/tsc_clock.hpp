// Wall-clock times for time stamp counter readings: the hits carry the
// counter (cheap to read in the program's stubs), the report wants
// CLOCK_REALTIME. The counter's rate is measured against CLOCK_REALTIME itself,
// so that the clock's own rate corrections (NTP) are part of it; a step of the
// clock (settimeofday) between two readings spoils the rate until the next
// calibration.
//
// Only a counter that is constant (one rate whatever the CPU's frequency) and
// nonstop (it keeps counting in deep sleep states) can be used; the kernel says
// so in the flags of /proc/cpuinfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenk {

class TscClock {
 public:
  // A counter reading and the CLOCK_REALTIME nanoseconds at the same moment.
  struct Reading {
    std::uint64_t tsc;
    std::int64_t realtime_ns;
  };

  // Measures the counter's rate over about 10 ms: from `begun` (a read_now()
  // taken earlier, say while the program was being loaded), waiting only for
  // what is left of them, or else from now. Nothing, with the reason in
  // `why_not` (when given), when the counter is unfit or the machine is not
  // x86-64.
  static std::optional<TscClock> calibrate(std::string* why_not = nullptr,
                                           std::optional<Reading> begun = std::nullopt);
  // The counter and CLOCK_REALTIME read together now (the counter is 0 where
  // the machine is not x86-64).
  static Reading read_now();
  // How long a calibration whose first reading was taken at `begun_ns` still
  // waits at `now_ns` (CLOCK_REALTIME nanoseconds): the rest of its 10 ms, all
  // of them when the clock was set back since.
  static std::int64_t calibration_wait_ns(std::int64_t begun_ns, std::int64_t now_ns);
  // A clock from two readings of the same counter, `first` before `last`.
  static TscClock from_readings(Reading first, Reading last);
  // Why the counter described by the text of /proc/cpuinfo cannot be used;
  // empty when it can.
  static std::string unfit_reason(std::string_view cpuinfo);

  // The CLOCK_REALTIME nanoseconds at which the counter read `tsc`. Asked
  // once per recorded hit.
  std::int64_t realtime_ns(std::uint64_t tsc) const {
    // Signed: a reading from before the last calibration comes out before it.
    const auto ticks = static_cast<std::int64_t>(tsc - last_.tsc);
    // Rounded half away from zero, as llround does, without its library call.
    const double ns = static_cast<double>(ticks) * ns_per_tick_;
    return last_.realtime_ns +
           (ns >= 0 ? static_cast<std::int64_t>(ns + 0.5) : -static_cast<std::int64_t>(0.5 - ns));
  }
  // Takes a new reading: the rate is measured from the first reading to it
  // (so the longer the run, the more accurate), and times are counted from it.
  // x86-64 only, like calibrate().
  void refine();

  double ticks_per_second() const { return 1e9 / ns_per_tick_; }

 private:
  TscClock(Reading first, Reading last);

  Reading first_;
  Reading last_;
  double ns_per_tick_;
};

}  // namespace brenk
