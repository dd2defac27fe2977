#include "analysis/address_sums.hpp"

#include <exception>
#include <thread>

#include "analysis/address_table.hpp"
#include "analysis/hit_interval.hpp"

namespace brenk {

namespace {

// The sums of the hits from `from` up to `to`; the last one's time runs to
// the hit at `to` unless that is the log's end.
std::vector<AddressSum> sum_piece(HitLog::const_iterator from, HitLog::const_iterator to,
                                  HitLog::const_iterator end) {
  std::vector<AddressSum> sums;
  AddressTable<std::uint32_t> index_of;  // an address's index in `sums`
  std::size_t previous = 0;
  PreviousHit previous_time;
  bool first = true;
  for (auto it = from; it != to; ++it) {
    bool added = false;
    std::uint32_t& index = index_of.at(it.address(), added);
    if (added) {
      index = static_cast<std::uint32_t>(sums.size());
      sums.push_back(AddressSum{it.address(), 0, 0});
    }
    ++sums[index].hits;
    if (!first) sums[previous].time_after += previous_time.interval_to(it);
    first = false;
    previous = index;
    previous_time.take(it);
  }
  if (!first && to != end) sums[previous].time_after += previous_time.interval_to(to);
  return sums;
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
  // The first piece's addresses come first, then those each later piece adds.
  std::vector<AddressSum> sums = std::move(piece_sums[0]);
  AddressTable<std::uint32_t> index_of(sums.size());
  bool added = false;
  for (std::uint32_t i = 0; i < sums.size(); ++i) index_of.at(sums[i].address, added) = i;
  for (std::size_t p = 1; p < piece_sums.size(); ++p) {
    for (const AddressSum& sum : piece_sums[p]) {
      std::uint32_t& index = index_of.at(sum.address, added);
      if (added) {
        index = static_cast<std::uint32_t>(sums.size());
        sums.push_back(AddressSum{sum.address, 0, 0});
      }
      sums[index].hits += sum.hits;
      sums[index].time_after += sum.time_after;
    }
    std::vector<AddressSum>().swap(piece_sums[p]);
  }
  return sums;
}

}  // namespace brenk
