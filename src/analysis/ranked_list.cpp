#include "analysis/ranked_list.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "analysis/radix_sort.hpp"

namespace brenk {

namespace {

// The report's orderings each compare one key of a record: `a` ranks above
// `b` exactly when a's key is smaller. Ranked by its key, a long list is
// sorted in a few passes over one array, without following a pointer at each
// comparison.
struct KeyedOrdering {
  Ordering ordering;
  std::uint64_t (*key)(const ProfileStats&);
  unsigned key_bits;
};

std::uint64_t hits_key(const ProfileStats& s) { return ~s.hits; }
std::uint64_t time_key(const ProfileStats& s) { return ~s.total_time; }
// Records without hits have the one largest key.
std::uint64_t average_time_key(const ProfileStats& s) {
  if (s.hits == 0) return std::uint64_t{1} << 32;
  return std::uint32_t{0xFFFFFFFFu} - s.total_time / s.hits;
}

const KeyedOrdering* keyed(Ordering ordering) {
  static const KeyedOrdering orderings[] = {
      {by_hits, hits_key, 32},
      {by_time, time_key, 32},
      {by_average_time, average_time_key, 33},
  };
  for (const KeyedOrdering& k : orderings)
    if (k.ordering == ordering) return &k;
  return nullptr;
}

}  // namespace

RankedList make_ranked_list(const StatsTable& table) {
  RankedList list;
  for (const auto& [address, record] : table) list.push_back(record);
  return list;
}

void rank_list(RankedList& list, Ordering ordering) {
  if (list.size() < 2) return;
  if (const KeyedOrdering* k = keyed(ordering)) {
    struct Keyed {
      std::uint64_t key;
      ProfileStats* record;
    };
    std::vector<Keyed> ranked;
    ranked.reserve(list.size());
    for (ProfileStats* s : list) ranked.push_back({k->key(*s), s});
    stable_radix_sort(ranked, k->key_bits, [](const Keyed& r) { return r.key; });
    auto cell = list.begin();
    for (const Keyed& r : ranked) *cell++ = r.record;
    return;
  }
  // A stable sort of the pointers in one array, written back over the list's
  // cells in their order: the order a stable merge sort of the list would
  // give (the orderings are strict weak orders), without following its links
  // through memory at every step of the sort.
  std::vector<ProfileStats*> ranked(list.begin(), list.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [ordering](const ProfileStats* a, const ProfileStats* b) {
                     return ordering(*a, *b);
                   });
  std::copy(ranked.begin(), ranked.end(), list.begin());
}

bool by_hits(const ProfileStats& a, const ProfileStats& b) { return a.hits > b.hits; }

bool by_time(const ProfileStats& a, const ProfileStats& b) { return a.total_time > b.total_time; }

bool by_average_time(const ProfileStats& a, const ProfileStats& b) {
  if (a.hits == 0) return false;
  if (b.hits == 0) return true;
  return a.total_time / a.hits > b.total_time / b.hits;
}

}  // namespace brenk
