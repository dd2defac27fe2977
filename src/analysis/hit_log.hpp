// The hit log of one profiling run: every breakpoint hit with its wall-clock
// time, in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "host_abi.hpp"

namespace brenk {

// The wall-clock time of one hit, laid out as the C library's timeb record
// with 64-bit seconds.
struct HitTime {
  std::int64_t time;      // seconds since 1970-01-01 00:00:00 UTC
  std::uint16_t millitm;  // milliseconds within that second, 0 to 999
  std::int16_t timezone;  // the zone's standard-time offset, minutes west of UTC
  std::int16_t dstflag;   // 1 while daylight saving time is in effect
};

struct HitEvent {
  ea_t address;  // the breakpoint that was reached
  HitTime hit_time;
};

// The hits of one run, appended at the back only and never reordered.
//
// A run can log many millions of hits, so a hit takes 8 bytes: its address
// and its time in milliseconds past a base, kept in chunks of a few thousand
// that are never moved once allocated. The zone offset, the daylight-saving
// flag and the base, the same for long stretches of a run, are kept apart as
// the list of the places where one of them changes. A time that cannot be
// told so (a milliseconds field past 999, seconds too far from 1970 to count
// in milliseconds) is kept whole in a stretch of its own. Reading gives back
// every HitEvent as it was appended.
class HitLog {
  struct Record {
    ea_t address;
    std::uint32_t ms;  // milliseconds past the base of the hit's stretch
  };
  // From the hit at `first` on, the zone fields are these, and the records'
  // times count from `base_ms`; for an `exact` stretch (one hit) the time is
  // `exact_time` and `exact_millitm`.
  struct Stretch {
    std::size_t first;
    std::int64_t base_ms;
    std::int64_t exact_time;
    std::uint16_t exact_millitm;
    bool exact;
    std::int16_t timezone;
    std::int16_t dstflag;
  };
  static constexpr std::size_t kChunkRecords = 8192;  // 64 KiB

 public:
  // Reads the hits in order; each one is made on reading, so the iterator
  // answers values, not references into the log.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = HitEvent;
    using difference_type = std::ptrdiff_t;
    using reference = HitEvent;
    using pointer = void;

    const_iterator() = default;
    HitEvent operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class HitLog;
    const_iterator(const HitLog* log, std::size_t index) : log_(log), index_(index) {}

    const HitLog* log_ = nullptr;
    std::size_t index_ = 0;
    std::size_t stretch_ = 0;  // the stretch index_ lies in
  };
  using value_type = HitEvent;
  using iterator = const_iterator;

  HitLog() = default;
  HitLog(std::initializer_list<HitEvent> events) : HitLog(events.begin(), events.end()) {}
  template <class Iterator>
  HitLog(Iterator first, Iterator last) {
    for (; first != last; ++first) push_back(*first);
  }
  HitLog(const HitLog& other) : HitLog(other.begin(), other.end()) {}
  HitLog& operator=(const HitLog& other);
  HitLog(HitLog&&) noexcept = default;
  HitLog& operator=(HitLog&&) noexcept = default;

  // Appends `event` at the back. Throws std::bad_alloc, leaving the log as it was.
  void push_back(const HitEvent& event);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  HitEvent front() const { return *begin(); }
  HitEvent back() const;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  // Frees every hit: the log is empty afterwards.
  void clear() noexcept;

 private:
  const Record& record(std::size_t index) const {
    return chunks_[index / kChunkRecords][index % kChunkRecords];
  }

  static HitEvent event_of(const Record& record, const Stretch& stretch);

  std::vector<std::unique_ptr<Record[]>> chunks_;
  std::vector<Stretch> stretches_;
  std::size_t size_ = 0;
};

// Reads the wall clock through the host.
HitTime read_hit_time();

}  // namespace brenk
