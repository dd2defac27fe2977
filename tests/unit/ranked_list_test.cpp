// Ranked lists: the orderings and the tie orders that accumulate over the
// report's tables.
#include "analysis/ranked_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

#include "stat_snapshot.hpp"

namespace brenk {
namespace {

using testing::Stat;

StatsTable table_of(const std::vector<Stat>& records) {
  StatsTable table;
  for (const Stat& s : records) {
    table.file(s.address);
    table.find(s.address)->total_time = s.total_time;
    table.find(s.address)->hits = s.hits;
  }
  return table;
}

std::vector<Stat> snapshot(const StatsTable& table) {
  std::vector<Stat> out;
  for (const auto& [address, record] : table)
    out.push_back({record->address, record->total_time, record->hits});
  return out;
}

std::vector<ea_t> addresses(const RankedList& list) {
  std::vector<ea_t> out;
  for (const ProfileStats* s : list) out.push_back(s->address);
  return out;
}

TEST(RankedList, HoldsEveryRecordOfTheTableInUnsignedAddressOrder) {
  EXPECT_TRUE(make_ranked_list(StatsTable{}).empty());

  const StatsTable table =
      table_of({{0x80000000u, 0, 0}, {0x10, 5, 1}, {0x7FFFFFFFu, 0, 0}, {0xFFFFFFFFu, 0, 3}});
  const RankedList list = make_ranked_list(table);
  EXPECT_EQ(addresses(list), (std::vector<ea_t>{0x10, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}));
  // The list points at the table's own records, so counts are shared.
  for (const ProfileStats* s : list) EXPECT_EQ(s, table.find(s->address));
}

struct Step {
  Ordering ordering;
  std::vector<ea_t> order;  // the list after this ranking
};
struct RankingCase {
  const char* name;
  std::vector<Stat> records;
  std::vector<Step> steps;  // applied one after the other to the same list
};

const RankingCase kRankings[] = {
    // The report's three function tables. 0x900 (30 ms over 14 hits) and
    // 0x800 (29 ms over 10 hits) both truncate to an average of 2, so the
    // average table keeps the time table's order, P before Q.
    {"FunctionTables",
     {{0x100, 60, 3},
      {0x200, 60, 7},
      {0x300, 40, 3},
      {0x400, 60, 3},
      {0x500, 0, 0},
      {0x600, 100, 0},
      {0x700, 26, 2},
      {0x800, 29, 10},
      {0x900, 30, 14}},
     {{by_hits, {0x900, 0x800, 0x200, 0x100, 0x300, 0x400, 0x700, 0x500, 0x600}},
      {by_time, {0x600, 0x200, 0x100, 0x400, 0x300, 0x900, 0x800, 0x700, 0x500}},
      {by_average_time, {0x100, 0x400, 0x300, 0x700, 0x200, 0x900, 0x800, 0x600, 0x500}}}},
    {"BlockTables",
     {{0x10, 5, 2}, {0x20, 5, 9}, {0x30, 7, 2}, {0x40, 5, 2}, {0x50, 0, 9}},
     {{by_hits, {0x20, 0x50, 0x10, 0x30, 0x40}}, {by_time, {0x30, 0x20, 0x10, 0x40, 0x50}}}},
    // Counters of 2^31 and more rank above smaller ones.
    {"UnsignedCounters",
     {{0x1, 0x7FFFFFFFu, 0x80000000u},
      {0x2, 0xFFFFFFFFu, 1},
      {0x3, 0x80000000u, 0xFFFFFFFFu},
      {0x4, 0x7FFFFFFFu, 1}},
     {{by_hits, {0x3, 0x1, 0x2, 0x4}},
      {by_time, {0x2, 0x3, 0x1, 0x4}},
      {by_average_time, {0x2, 0x4, 0x3, 0x1}}}},
};

class Ranking : public ::testing::TestWithParam<RankingCase> {};

TEST_P(Ranking, TieOrdersAccumulateAndNoRecordChanges) {
  const RankingCase& c = GetParam();
  const StatsTable table = table_of(c.records);
  const std::vector<Stat> before = snapshot(table);
  RankedList list = make_ranked_list(table);
  std::vector<const ProfileStats*> elements(list.begin(), list.end());
  std::sort(elements.begin(), elements.end());
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(i);
    rank_list(list, c.steps[i].ordering);
    EXPECT_EQ(addresses(list), c.steps[i].order);
    EXPECT_EQ(snapshot(table), before);
    std::vector<const ProfileStats*> now(list.begin(), list.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, elements);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, Ranking, ::testing::ValuesIn(kRankings),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Ranks the records' list by each ordering in turn, checking it against a
// stable sort after each.
void ranks_as_a_stable_sort(const std::vector<Stat>& records) {
  const StatsTable table = table_of(records);
  RankedList list = make_ranked_list(table);
  std::vector<const ProfileStats*> reference(list.begin(), list.end());
  for (Ordering ordering : {by_hits, by_time, by_average_time}) {
    rank_list(list, ordering);
    std::stable_sort(
        reference.begin(), reference.end(),
        [ordering](const ProfileStats* a, const ProfileStats* b) { return ordering(*a, *b); });
    EXPECT_TRUE(std::equal(list.begin(), list.end(), reference.begin(), reference.end()));
  }
}

// Long lists with many ties keep every tie in its previous order, ranking after
// ranking, as a stable sort of the same records does: with small counts and
// times, and with counts and times anywhere in 32 bits, the largest included.
TEST(RankedList, LongListsWithManyTiesRankStably) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    std::mt19937 random(7);
    const std::uint32_t some[] = {0, 1, 2, 0x7FF, 0x800, 0x12345, 0xFFFFF800u, 0xFFFFFFFFu};
    auto value = [&](std::uint32_t small) -> std::uint32_t {
      if (!wide) return small;
      return random() % 2 ? some[random() % std::size(some)] : static_cast<std::uint32_t>(random());
    };
    std::vector<Stat> records;
    for (ea_t i = 0; i < 3000; ++i)
      records.push_back({0x1000 + i * 4, value(static_cast<std::uint32_t>(random() % 4) * 10),
                         value(static_cast<std::uint32_t>(random() % 4))});
    ranks_as_a_stable_sort(records);
  }
}

int g_comparisons = 0;
bool counting_by_hits(const ProfileStats& a, const ProfileStats& b) {
  ++g_comparisons;
  return by_hits(a, b);
}

TEST(RankedList, ShortListsNeverConsultTheOrdering) {
  for (std::size_t size : {0u, 1u}) {
    SCOPED_TRACE(size);
    std::vector<Stat> records;
    for (std::size_t i = 0; i < size; ++i) records.push_back({0x10, 4, 2});
    const StatsTable table = table_of(records);
    RankedList list = make_ranked_list(table);
    g_comparisons = 0;
    rank_list(list, counting_by_hits);
    EXPECT_EQ(g_comparisons, 0);
    EXPECT_EQ(list.size(), size);
  }
  const StatsTable pair = table_of({{0x10, 0, 1}, {0x20, 0, 2}});
  RankedList list = make_ranked_list(pair);
  g_comparisons = 0;
  rank_list(list, counting_by_hits);
  EXPECT_GT(g_comparisons, 0);
  EXPECT_EQ(addresses(list), (std::vector<ea_t>{0x20, 0x10}));
}

// Wherever a function with time but no hits stands, the functions with hits
// come out by descending truncated average, ties in their previous order.
TEST(RankedList, FunctionWithoutHitsDoesNotDisturbTheAverageRanking) {
  const std::vector<Stat> with_hits = {
      {0x100, 90, 3}, {0x200, 30, 14}, {0x300, 29, 10}, {0x400, 100, 2}, {0x500, 60, 2}};
  const std::vector<ea_t> expected = {0x400, 0x100, 0x500, 0x200, 0x300};
  for (std::size_t at = 0; at <= with_hits.size(); ++at) {
    SCOPED_TRACE(at);
    std::vector<Stat> records = with_hits;
    records.push_back({0x900, 5000, 0});
    StatsTable table = table_of(records);
    // The list in the given order, the function without hits at position `at`.
    RankedList list;
    for (const Stat& s : with_hits) list.push_back(table.find(s.address));
    list.insert(std::next(list.begin(), static_cast<long>(at)), table.find(0x900));

    rank_list(list, by_average_time);

    std::vector<ea_t> ranked = addresses(list);
    EXPECT_EQ(ranked.back(), 0x900u);
    ranked.pop_back();
    EXPECT_EQ(ranked, expected);
  }
}

// Each ordering is a strict weak ordering over all records, those without hits included.
TEST(RankedList, OrderingsAreStrictWeakOrderings) {
  const std::vector<ProfileStats> records = {
      {1, 0, 0},   {2, 100, 0},         {3, 0, 5},
      {4, 30, 14}, {5, 29, 10},         {6, 20, 10},
      {7, 100, 1}, {8, 0xFFFFFFFFu, 1}, {9, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  const std::pair<const char*, Ordering> orderings[] = {
      {"by_hits", by_hits}, {"by_time", by_time}, {"by_average_time", by_average_time}};
  for (const auto& [name, above] : orderings) {
    SCOPED_TRACE(name);
    auto equivalent = [&](const ProfileStats& a, const ProfileStats& b) {
      return !above(a, b) && !above(b, a);
    };
    for (const ProfileStats& a : records) {
      EXPECT_FALSE(above(a, a)) << a.address;
      for (const ProfileStats& b : records) {
        EXPECT_FALSE(above(a, b) && above(b, a)) << a.address << " " << b.address;
        for (const ProfileStats& c : records) {
          EXPECT_FALSE(above(a, b) && above(b, c) && !above(a, c))
              << a.address << " " << b.address << " " << c.address;
          EXPECT_FALSE(equivalent(a, b) && equivalent(b, c) && !equivalent(a, c))
              << a.address << " " << b.address << " " << c.address;
        }
      }
    }
  }
}

}  // namespace
}  // namespace brenk
