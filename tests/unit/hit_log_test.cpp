// The hit log gives back every hit as it was appended, in order.
#include "analysis/hit_log.hpp"

#include <gtest/gtest.h>

#include <random>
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
    if (!events.empty()) {
      EXPECT_TRUE(same(log.front(), events.front()));
      EXPECT_TRUE(same(log.back(), events.back()));
    }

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

}  // namespace
}  // namespace brenk
