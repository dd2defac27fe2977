// The hit log gives back every hit as it was appended, in order.
#include "analysis/hit_log.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace brenk {
namespace {

bool same(const HitEvent& a, const HitEvent& b) {
  return a.address == b.address && a.hit_time.time == b.hit_time.time &&
         a.hit_time.millitm == b.hit_time.millitm && a.hit_time.timezone == b.hit_time.timezone &&
         a.hit_time.dstflag == b.hit_time.dstflag;
}

std::vector<HitEvent> read_back(const HitLog& log) {
  std::vector<HitEvent> out;
  for (const HitEvent& e : log) out.push_back(e);
  return out;
}

void expect_same(const std::vector<HitEvent>& got, const std::vector<HitEvent>& wanted) {
  ASSERT_EQ(got.size(), wanted.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], wanted[i])) << "hit " << i;
}

// Read piece by piece from where split() says each begins, the log gives
// back the same hits.
void expect_pieces_read_back(const HitLog& log, const std::vector<HitEvent>& events) {
  for (std::size_t parts : {1, 2, 3, 7}) {
    SCOPED_TRACE(parts);
    const std::vector<HitLog::const_iterator> starts = log.split(parts);
    EXPECT_LE(starts.size(), parts);
    EXPECT_EQ(starts.empty(), events.empty());
    if (!starts.empty()) {
      EXPECT_EQ(starts.front(), log.begin());
    }
    std::vector<HitEvent> got;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const HitLog::const_iterator to = i + 1 < starts.size() ? starts[i + 1] : log.end();
      for (auto it = starts[i]; it != to; ++it) got.push_back(*it);
    }
    expect_same(got, events);
  }
}

// Logs of several chunks, the zone fields changing now and then (or at every
// hit), every field at its extremes.
TEST(HitLog, GivesBackEveryHitInOrder) {
  struct Case {
    const char* name;
    std::size_t hits;
    int zone_change_every;  // hits; 0: never
  };
  const Case cases[] = {
      {"empty", 0, 0},          {"one hit", 1, 0},           {"one chunk and one", 4097, 0},
      {"zone changes", 20000, 777}, {"zone at every hit", 9000, 1},
      // 8 bytes a hit: past the chunks allocated one by one, into a second
      // slab made ready ahead.
      {"past the first slab", 600000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(c.hits);
    std::vector<HitEvent> events;
    std::int16_t zone = -60, dst = 0;
    for (std::size_t i = 0; i < c.hits; ++i) {
      if (c.zone_change_every && i % c.zone_change_every == 0) {
        zone = static_cast<std::int16_t>(random());
        dst = static_cast<std::int16_t>(random());
      }
      const std::uint64_t r = random();
      events.push_back(HitEvent{static_cast<ea_t>(r), HitTime{static_cast<std::int64_t>(random()),
                                                              static_cast<std::uint16_t>(r >> 32),
                                                              zone, dst}});
    }
    HitLog log;
    for (const HitEvent& e : events) log.push_back(e);
    EXPECT_EQ(log.size(), events.size());
    EXPECT_EQ(log.empty(), events.empty());
    expect_same(read_back(log), events);
    expect_pieces_read_back(log, events);
    if (!events.empty()) {
      EXPECT_TRUE(same(log.front(), events.front()));
      EXPECT_TRUE(same(log.back(), events.back()));
    }

    HitLog moved = std::move(log);
    expect_same(read_back(moved), events);
    log = std::move(moved);
    const HitLog copy = log;
    HitLog assigned;
    assigned = copy;
    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.begin(), log.end());
    expect_same(read_back(copy), events);
    expect_same(read_back(assigned), events);
    expect_same(read_back(HitLog(events.begin(), events.end())), events);

    // A cleared log takes hits again.
    if (!events.empty()) {
      log.push_back(events.back());
      expect_same(read_back(log), {events.back()});
    }
  }
}

// Times as a real clock gives them: milliseconds within a second, a run's
// clock going on, set back, leaping by months, at the ends of what counts
// in milliseconds, and around 1970.
TEST(HitLog, GivesBackTheTimesOfARealClock) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::uint16_t>> times;
  };
  constexpr std::int64_t now = 1'797'000'000;  // late 2026
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 1000;
  const Case cases[] = {
      {"a run", {{now, 0}, {now, 1}, {now, 999}, {now + 1, 0}, {now + 1, 500}, {now + 7, 3}}},
      {"set back", {{now, 500}, {now, 400}, {now - 1, 999}, {now - 3'000'000, 0}, {now, 501}}},
      {"months ahead", {{now, 1}, {now + 4'300'000, 2}, {now + 90'000'000, 3}, {now, 4}}},
      {"around 1970", {{-1, 999}, {0, 0}, {-1, 0}, {0, 999}, {-2'000'000'000, 7}}},
      {"far out", {{huge, 0}, {huge - 20'000'000, 999}, {-huge, 1}, {now, 2}, {huge, 3}}},
      {"milliseconds past 999", {{now, 1000}, {now, 5}, {now, 65535}, {now, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HitEvent> events;
    for (std::size_t i = 0; i < 20000; ++i) {
      const auto& [time, millitm] = c.times[i % c.times.size()];
      events.push_back(HitEvent{static_cast<ea_t>(i * 7), HitTime{time, millitm, -60, 0}});
    }
    HitLog log;
    for (const HitEvent& e : events) log.push_back(e);
    expect_same(read_back(log), events);
    expect_pieces_read_back(log, events);
    EXPECT_TRUE(same(log.back(), events.back()));
  }
}

// Each hit is kept as its step from the one before, in 2, 4 or 8 bytes: steps
// at the edges of each form, in both directions, many times over so that they
// cross chunks; hits near the one before take no more than their form says.
TEST(HitLog, GivesBackHitsAtTheEdgesOfEachStep) {
  struct Case {
    const char* name;
    std::int64_t address_step;
    std::int64_t ms_step;
    std::size_t bytes_per_hit;  // after the first hits
  };
  constexpr std::int64_t day = 86'400'000;
  const Case cases[] = {
      {"same place", 0, 0, 2},
      {"forward, short", (1 << 14) - 1, 0, 2},
      {"back, short", -(1 << 14), 0, 2},
      {"forward past short", 1 << 14, 0, 4},
      {"back past short", -(1 << 14) - 1, 0, 4},
      {"a millisecond on", 3, 1, 4},
      {"255 ms on", -(1 << 21), 255, 4},
      {"256 ms on", 5, 256, 8},
      {"far forward", (1 << 21), 0, 8},
      {"far back", -(1 << 21) - 1, 1, 8},
      {"clock set back", 1, -1, 8},
      {"six days on", 1, 6 * day, 8},
      {"seven days on", 1, 7 * day, 8},
      {"seven days back", -1, -7 * day, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HitEvent> events;
    // Addresses wrap around at 32 bits: a step across the wrap is a long one.
    std::int64_t address = 0x80000000, ms = std::int64_t{1'797'000'000} * 1000;
    for (std::size_t i = 0; i < 70000; ++i) {
      address = (address + c.address_step) & 0xFFFF'FFFF;
      ms += c.ms_step;
      const std::int64_t millis = (ms % 1000 + 1000) % 1000;
      events.push_back(HitEvent{static_cast<ea_t>(address),
                                HitTime{(ms - millis) / 1000, static_cast<std::uint16_t>(millis), -60, 0}});
    }
    HitLog log;
    for (const HitEvent& e : events) log.push_back(e);
    expect_same(read_back(log), events);
    expect_pieces_read_back(log, events);
    EXPECT_TRUE(same(log.back(), events.back()));
    if (c.bytes_per_hit == 2 || c.bytes_per_hit == 4) {
      EXPECT_LE(log.packed_bytes(), c.bytes_per_hit * events.size() + 8 * (events.size() / 1000 + 1))
          << "bytes";
    }
  }
}

}  // namespace
}  // namespace brenk
