// The time stamp counter as a wall clock: which counters are refused, the
// conversion's arithmetic, and conversions of real readings against the clock.
#include "ptrace/tsc_clock.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace brenk {
namespace {

TEST(TscClock, UnfitReasonNamesTheMissingFlags) {
  struct Case {
    const char* cpuinfo;
    const char* reason_part;  // empty: fit
  } cases[] = {
      {"processor\t: 0\nflags\t\t: fpu tsc constant_tsc nonstop_tsc sse\n", ""},
      {"flags : nonstop_tsc constant_tsc", ""},
      {"flags\t\t: fpu tsc nonstop_tsc\n", "constant_tsc"},
      {"flags\t\t: fpu tsc constant_tsc\n", "nonstop_tsc"},
      {"flags\t\t: fpu tsc\n", "constant_tsc and nonstop_tsc"},
      {"flags\t\t: constant_tsc_x xnonstop_tsc\n", "constant_tsc and nonstop_tsc"},
      {"vmx flags\t: constant_tsc nonstop_tsc\nflags\t\t: fpu\n", "constant_tsc and nonstop_tsc"},
      {"processor\t: 0\nFeatures\t: fp asimd\n", "no CPU flags"},
      {"", "no CPU flags"},
  };
  for (const Case& each : cases) {
    const std::string reason = TscClock::unfit_reason(each.cpuinfo);
    if (*each.reason_part == '\0') {
      EXPECT_EQ(reason, "") << each.cpuinfo;
    } else {
      EXPECT_NE(reason.find(each.reason_part), std::string::npos) << each.cpuinfo << reason;
    }
  }
}

// A calibration begun while the program was loading waits only for the
// rest of its 10 ms.
TEST(TscClock, CalibrationWaitsOnlyForTheRestOfItsInterval) {
  struct Case {
    const char* name;
    std::int64_t since_ns;  // from the first reading to now
    std::int64_t wait_ns;
  };
  for (const Case& c : {Case{"begun now", 0, 10'000'000}, Case{"3 ms ago", 3'000'000, 7'000'000},
                        Case{"long ago", 30'000'000, 0},
                        Case{"the clock set back since", -5'000'000, 10'000'000}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t begun = 1'797'329'702'000'000'000;
    EXPECT_EQ(TscClock::calibration_wait_ns(begun, begun + c.since_ns), c.wait_ns);
  }
}

TEST(TscClock, ConvertsFromTheLastReadingAtTheMeasuredRate) {
  // 3 ticks a nanosecond, measured from tick 1000 to tick 3'000'001'000.
  TscClock clock = TscClock::from_readings({1000, 5000}, {3'000'001'000, 1'000'005'000});
  EXPECT_DOUBLE_EQ(clock.ticks_per_second(), 3e9);
  struct Case {
    std::uint64_t tsc;
    std::int64_t realtime_ns;
  } cases[] = {
      {3'000'001'000, 1'000'005'000},  // the last reading
      {3'000'001'003, 1'000'005'001},
      {3'000'001'001, 1'000'005'000},  // rounded to the nearest nanosecond
      {3'000'001'002, 1'000'005'001},
      {1000, 5000},  // before the last reading
      {0, 4667},
      {30'000'001'000, 10'000'005'000},  // long after it
  };
  for (const Case& each : cases) {
    EXPECT_EQ(clock.realtime_ns(each.tsc), each.realtime_ns) << each.tsc;
  }
  EXPECT_THROW(TscClock::from_readings({1000, 5000}, {1000, 6000}), std::invalid_argument);
  EXPECT_THROW(TscClock::from_readings({1000, 5000}, {2000, 4000}), std::invalid_argument);
}

#if defined(__x86_64__)
std::int64_t realtime_now() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The counter read between two readings of the clock converts to a time
// between them, give or take a millisecond.
void expect_agrees(const TscClock& clock) {
  constexpr std::int64_t millisecond = 1'000'000;
  for (int tries = 0; tries < 5; ++tries) {
    const std::int64_t before = realtime_now();
    const std::uint64_t tsc = __rdtsc();
    const std::int64_t after = realtime_now();
    const std::int64_t converted = clock.realtime_ns(tsc);
    EXPECT_GE(converted, before - millisecond);
    EXPECT_LE(converted, after + millisecond);
  }
}

TEST(TscClock, AgreesWithTheClockAfterCalibrationAndAfterRefining) {
  std::string why_not;
  std::optional<TscClock> clock = TscClock::calibrate(&why_not);
  if (!clock) GTEST_SKIP() << why_not;
  expect_agrees(*clock);

  const std::int64_t earlier_ns = realtime_now();
  const std::uint64_t earlier_tsc = __rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expect_agrees(*clock);
  clock->refine();
  expect_agrees(*clock);
  // A reading from before the refinement still converts to its time.
  EXPECT_NEAR(static_cast<double>(clock->realtime_ns(earlier_tsc)), static_cast<double>(earlier_ns),
              1e6);
}

// Begun with a reading taken earlier (the loading of a program between), the
// calibration measures from it: the rate holds from that reading on.
TEST(TscClock, CalibrationBegunEarlierMeasuresFromItsReading) {
  const TscClock::Reading begun = TscClock::read_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::string why_not;
  std::optional<TscClock> clock = TscClock::calibrate(&why_not, begun);
  if (!clock) GTEST_SKIP() << why_not;
  expect_agrees(*clock);
  EXPECT_NEAR(static_cast<double>(clock->realtime_ns(begun.tsc)),
              static_cast<double>(begun.realtime_ns), 1e5);
}
#endif

}  // namespace
}  // namespace brenk
