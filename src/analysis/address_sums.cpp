#include "analysis/address_sums.hpp"

#include <array>
#include <exception>
#include <thread>

#include "analysis/address_table.hpp"
#include "analysis/hit_interval.hpp"
#include "analysis/radix_sort.hpp"

namespace brenk {

namespace {

// The index in a piece's sums of the addresses met last: most hits of a run
// go to a few blocks again and again, and a look here (one slot, chosen by
// the address) saves the look-up in the whole table.
class RecentAddresses {
 public:
  // Every slot holds `address` and `index` to begin with: a slot always
  // answers rightly for the address it holds.
  RecentAddresses(ea_t address, std::uint32_t index) { slots_.fill(Slot{address, index}); }
  // The index of `address`, or answered by `look_up(address)` and kept.
  template <class LookUp>
  std::uint32_t index_of(ea_t address, LookUp&& look_up) {
    Slot& slot = slots_[(address * 0x9E37'79B1u) >> (32 - kBits)];
    if (slot.address != address) slot = Slot{address, look_up(address)};
    return slot.index;
  }

 private:
  static constexpr int kBits = 11;
  struct Slot {
    ea_t address;
    std::uint32_t index;
  };
  std::array<Slot, std::size_t{1} << kBits> slots_;
};

// The sums of the hits from `from` up to `to`, ascending by address; the last
// one's time runs to the hit at `to` unless that is the log's end.
std::vector<AddressSum> sum_piece(HitLog::const_iterator from, HitLog::const_iterator to,
                                  HitLog::const_iterator end) {
  std::vector<AddressSum> sums;
  if (from == to) return sums;
  AddressTable<std::uint32_t> table;  // an address's index in `sums`
  auto look_up = [&](ea_t address) {
    bool added = false;
    std::uint32_t& index = table.at(address, added);
    if (added) {
      index = static_cast<std::uint32_t>(sums.size());
      sums.push_back(AddressSum{address, 0, 0});
    }
    return index;
  };
  RecentAddresses recent(from.address(), look_up(from.address()));
  std::uint32_t previous = 0;
  PreviousHit previous_time;
  bool first = true;
  const std::size_t to_index = to.index();
  for (auto it = from; it != to; ++it) {
    const std::uint32_t index = recent.index_of(it.address(), look_up);
    ++sums[index].hits;
    if (!first) sums[previous].time_after += previous_time.interval_to(it);
    first = false;
    previous = index;
    previous_time.take(it);
    // The hits in the same millisecond near the one before: 0 ms after it.
    it.take_short_run(to_index, [&](ea_t address) {
      previous = recent.index_of(address, look_up);
      ++sums[previous].hits;
    });
  }
  if (to != end) sums[previous].time_after += previous_time.interval_to(to);
  stable_radix_sort(sums, 32, [](const AddressSum& s) { return s.address; });
  return sums;
}

// The sums of two ascending lists joined into one: an address in both gets
// both hit counts and both times.
std::vector<AddressSum> join(const std::vector<AddressSum>& a, const std::vector<AddressSum>& b) {
  std::vector<AddressSum> joined;
  joined.reserve(a.size() + b.size());
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (i->address < j->address) {
      joined.push_back(*i++);
    } else if (j->address < i->address) {
      joined.push_back(*j++);
    } else {
      joined.push_back(AddressSum{i->address, i->hits + j->hits, i->time_after + j->time_after});
      ++i;
      ++j;
    }
  }
  joined.insert(joined.end(), i, a.end());
  joined.insert(joined.end(), j, b.end());
  return joined;
}

}  // namespace

std::vector<AddressSum> sum_by_address(const HitLog& log, std::size_t pieces) {
  const std::vector<HitLog::const_iterator> starts = log.split(pieces);
  if (starts.size() <= 1) return sum_piece(log.begin(), log.end(), log.end());
  std::vector<std::vector<AddressSum>> piece_sums(starts.size());
  std::vector<std::exception_ptr> failures(starts.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(starts.size() - 1);
    for (std::size_t i = 1; i < starts.size(); ++i) {
      const HitLog::const_iterator to = i + 1 < starts.size() ? starts[i + 1] : log.end();
      threads.emplace_back([&, i, to] {
        try {
          piece_sums[i] = sum_piece(starts[i], to, log.end());
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
    try {
      piece_sums[0] = sum_piece(starts[0], starts[1], log.end());
    } catch (...) {
      failures[0] = std::current_exception();
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // Neighbours joined pairwise, round after round, until one list is left.
  while (piece_sums.size() > 1) {
    std::vector<std::vector<AddressSum>> joined;
    joined.reserve((piece_sums.size() + 1) / 2);
    for (std::size_t p = 0; p + 1 < piece_sums.size(); p += 2)
      joined.push_back(join(piece_sums[p], piece_sums[p + 1]));
    if (piece_sums.size() % 2) joined.push_back(std::move(piece_sums.back()));
    piece_sums.swap(joined);
  }
  return std::move(piece_sums.front());
}

}  // namespace brenk
