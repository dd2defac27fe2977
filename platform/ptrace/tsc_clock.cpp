/*
 * Turns time stamp counter values into CLOCK_REALTIME nanoseconds by measuring how many
 * nanoseconds one tick lasts. Calibration first checks the CPU flags, then takes two readings of
 * counter and clock at least about 10 ms apart and divides their differences. The first reading
 * then stays fixed while refine() moves the last one forward, so the measured span grows and the
 * readings' error weighs less. The last reading and the rate change together, because conversions
 * count ticks from that reading at that rate.
 */
#include "ptrace/tsc_clock.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace brenk {
namespace {

// The calibration's interval: the readings' uncertainty (tens of nanoseconds)
// over it bounds the rate's first error, a few parts per million.
constexpr long calibration_ns = 10'000'000;

// Compares whole blank-separated words, so a longer flag that merely contains `word` does not
// match.
bool has_word(std::string_view text, std::string_view word) {
  std::istringstream words{std::string(text)};
  for (std::string each; words >> each;) {
    if (each == word) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

}  // namespace

std::string TscClock::unfit_reason(std::string_view cpuinfo) {
  // The first "flags : ..." line; the kernel gives every CPU the same.
  for (std::size_t at = 0; at < cpuinfo.size();) {
    std::size_t end = cpuinfo.find('\n', at);
    if (end == std::string_view::npos) end = cpuinfo.size();
    const std::string_view line = cpuinfo.substr(at, end - at);
    // On a last line without a newline this is one past the size, which ends the loop.
    at = end + 1;
    const std::size_t colon = line.find(':');
    // The whole key must match: a line whose key only ends in "flags" is passed over.
    if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "flags") continue;
    const std::string_view flags = line.substr(colon + 1);
    std::string missing;
    for (std::string_view flag : {"constant_tsc", "nonstop_tsc"}) {
      if (!has_word(flags, flag)) missing += (missing.empty() ? "" : " and ") + std::string(flag);
    }
    if (missing.empty()) return {};
    return "the time stamp counter is not usable as a clock (no " + missing + " in the CPU flags)";
  }
  return "no CPU flags in /proc/cpuinfo";
}

std::int64_t TscClock::calibration_wait_ns(std::int64_t begun_ns, std::int64_t now_ns) {
  const std::int64_t since = now_ns - begun_ns;
  if (since < 0) return calibration_ns;
  // With 4 ms gone, 6 ms are left; with 25 ms gone, the cap makes it 0 rather than negative.
  return calibration_ns - std::min<std::int64_t>(since, calibration_ns);
}

std::optional<TscClock> TscClock::calibrate(std::string* why_not, std::optional<Reading> begun) {
  auto refuse = [&](std::string reason) -> std::optional<TscClock> {
    if (why_not) *why_not = std::move(reason);
    return std::nullopt;
  };
#if !defined(__x86_64__)
  return refuse("the time stamp counter is read only on x86-64");
#else
  std::ifstream file("/proc/cpuinfo");
  if (!file) return refuse("cannot read /proc/cpuinfo");
  std::ostringstream text;
  text << file.rdbuf();
  if (std::string reason = unfit_reason(text.str()); !reason.empty()) return refuse(reason);

  const Reading first = begun ? *begun : read_now();
  std::int64_t left = calibration_ns;
  if (timespec now; ::clock_gettime(CLOCK_REALTIME, &now) == 0) {
    left = calibration_wait_ns(first.realtime_ns,
                               static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
  }
  timespec pause{0, static_cast<long>(left)};
  // An interrupted nanosleep stores the unslept rest in `pause`, so the next turn sleeps only
  // that; `left` just decides whether to sleep at all.
  while (left > 0 && ::nanosleep(&pause, &pause) != 0) {
  }
  const Reading last = read_now();
  // Equal counters would make the rate a division by zero, and a smaller last one would wrap in
  // the unsigned subtraction.
  if (last.tsc <= first.tsc || last.realtime_ns <= first.realtime_ns) {
    return refuse("the time stamp counter or the clock did not advance during calibration");
  }
  return TscClock(first, last);
#endif
}

TscClock TscClock::from_readings(Reading first, Reading last) {
  if (last.tsc <= first.tsc || last.realtime_ns <= first.realtime_ns) {
    throw std::invalid_argument("TscClock: the last reading must come after the first");
  }
  return TscClock(first, last);
}

// Both callers have checked that `last` is later in counter and clock. The differences are taken
// as integers first, since nanoseconds since 1970 are too large for a double to hold exactly.
// 30,000,000 ticks over 10,000,000 ns give about 0.333 ns per tick.
TscClock::TscClock(Reading first, Reading last)
    : first_(first),
      last_(last),
      ns_per_tick_(static_cast<double>(last.realtime_ns - first.realtime_ns) /
                   static_cast<double>(last.tsc - first.tsc)) {}

TscClock::Reading TscClock::read_now() {
#if defined(__x86_64__)
  // The tightest pair of counter readings around the clock's: the counter's
  // value at the clock's moment is their middle, give or take half the span.
  // The fences keep the counter's reads from moving across the clock's.
  Reading best{};
  std::uint64_t best_span = std::numeric_limits<std::uint64_t>::max();
  for (int tries = 0; tries < 16; ++tries) {
    timespec now;
    _mm_lfence();
    const std::uint64_t before = __rdtsc();
    _mm_lfence();
    ::clock_gettime(CLOCK_REALTIME, &now);
    _mm_lfence();
    const std::uint64_t after = __rdtsc();
    _mm_lfence();
    // A try that was interrupted between its two counter reads has a wide span and loses to a
    // quieter one.
    if (after - before < best_span) {
      best_span = after - before;
      // Half the span is added to `before` because the sum of both counters could overflow: 1000
      // and 1060 give 1030.
      best = Reading{before + best_span / 2,
                     static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec};
    }
  }
  return best;
#else
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // With the counter fixed at 0, refine() finds no advance and returns early.
  return Reading{0, static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec};
#endif
}

void TscClock::refine() {
  const Reading now = read_now();
  // A clock set back since the first reading would give no rate at all: the
  // rate measured so far stays.
  if (now.tsc <= first_.tsc || now.realtime_ns <= first_.realtime_ns) return;
  last_ = now;
  ns_per_tick_ = static_cast<double>(last_.realtime_ns - first_.realtime_ns) /
                 static_cast<double>(last_.tsc - first_.tsc);
}

}  // namespace brenk
