// Each address's hits and following time, summed in pieces on threads, equal
// the sums of one pass over the hits, in ascending address order.
#include "analysis/address_sums.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "analysis/hit_interval.hpp"

namespace brenk {
namespace {

// A run's log: hits among a few hundred blocks near each other and some far
// off, many to a millisecond, the clock moving on, now and then set back,
// leaping, or giving a milliseconds field past 999, the zone changing.
std::vector<HitEvent> run_of(std::size_t hits) {
  std::mt19937_64 random(hits);
  std::vector<ea_t> blocks;
  for (int i = 0; i < 300; ++i) blocks.push_back(0x401000 + static_cast<ea_t>(random() % 0x8000));
  for (int i = 0; i < 20; ++i) blocks.push_back(0x7f000000 + static_cast<ea_t>(random() % 0x100000));
  std::vector<HitEvent> events;
  std::int64_t ms = std::int64_t{1'797'000'000} * 1000;
  std::int16_t zone = -60;
  for (std::size_t i = 0; i < hits; ++i) {
    const std::uint64_t r = random();
    if (r % 50 == 0) ms += 1 + static_cast<std::int64_t>(r % 7);
    if (r % 20011 == 0) ms -= 5000;
    if (r % 30011 == 0) ms += std::int64_t{90} * 86'400'000;
    if (r % 40009 == 0) zone = static_cast<std::int16_t>(zone + 60);
    HitTime t{ms / 1000, static_cast<std::uint16_t>(ms % 1000), zone, 0};
    if (r % 25013 == 0) t.millitm = 1000;
    events.push_back(HitEvent{blocks[(r >> 8) % blocks.size()], t});
  }
  return events;
}

TEST(AddressSums, PiecesOnThreadsGiveTheSumsOfOnePass) {
  for (std::size_t hits : {0, 1, 2, 300'000}) {
    SCOPED_TRACE(hits);
    const std::vector<HitEvent> events = run_of(hits);
    std::map<ea_t, AddressSum> by_address;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const ea_t address = events[i].address;
      AddressSum& sum = by_address.try_emplace(address, AddressSum{address, 0, 0}).first->second;
      ++sum.hits;
      if (i + 1 < events.size())
        sum.time_after += interval_ms(events[i].hit_time, events[i + 1].hit_time);
    }
    std::vector<AddressSum> expected;
    for (const auto& [address, sum] : by_address) expected.push_back(sum);
    const HitLog log(events.begin(), events.end());
    for (std::size_t pieces : {1, 2, 3, 8}) {
      SCOPED_TRACE(pieces);
      const std::vector<AddressSum> got = sum_by_address(log, pieces);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].address, expected[i].address) << i;
        EXPECT_EQ(got[i].hits, expected[i].hits) << i;
        EXPECT_EQ(got[i].time_after, expected[i].time_after) << i;
      }
    }
  }
}

}  // namespace
}  // namespace brenk
