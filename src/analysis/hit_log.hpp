// The hit log of one profiling run: every breakpoint hit with its wall-clock
// time, in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "analysis/chunk_supply.hpp"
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
// A run can log many millions of hits, and every byte the log takes is a
// fresh page the system must clear while the program runs, so hits are kept
// packed: each one as the step from the hit before, in 2 bytes when it stays
// in the same millisecond within 16 KiB of the address before (most hits of
// a real program), in 4 when it moves on by less than 256 ms and 2 MiB, and
// in 8 otherwise (the whole address). Chunks of 64 KiB hold them and are never
// moved once allocated. The zone offset, the daylight-saving flag and the
// base of the milliseconds, the same for long stretches of a run, are kept
// apart as the list of the places where one of them changes. A time that
// cannot be told so (a milliseconds field past 999, seconds too far from
// 1970 to count in milliseconds) is kept whole in a stretch of its own.
// Reading gives back every HitEvent as it was appended.
class HitLog {
  // From the hit at `first` on, the zone fields are these, and the hits'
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
  // A chunk's first hit is told from `address_before` and `past_before`, the
  // hit before it: with them, reading can begin at any chunk.
  struct Chunk {
    std::uint8_t* bytes;  // kChunkBytes, from supply_
    std::size_t used;
    std::size_t first;
    ea_t address_before;
    std::int64_t past_before;
  };
  static constexpr std::size_t kChunkBytes = ChunkSupply::kChunkBytes;
  static constexpr std::size_t kLongestHit = 8;  // bytes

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
    // The hit's place in the log: 0 for the first.
    std::size_t index() const { return index_; }
    // The hit's address, as operator* answers it, without making the event.
    ea_t address() const { return address_; }
    // Whether the hit's time is kept as milliseconds (a `time` that, with its
    // `millitm` below 1000, counts in an int64 of milliseconds); then
    // milliseconds() answers `time` * 1000 + `millitm` without making the event.
    bool counted() const { return !log_->stretches_[stretch_].exact; }
    // Takes the hits after this one that are told in the 2-byte form, in this
    // hit's chunk and stretch and before the hit at index `end`: hits at this
    // one's time, each near the address before. Calls on_hit(address) for
    // each, in order; the iterator is then at the last of them (or stays,
    // when there are none), and ++ goes on from there. A reader that takes
    // each hit's address and interval from the one before takes these with
    // an interval of 0, without the steps of ++ and a time for each.
    template <class OnHit>
    void take_short_run(std::size_t end, OnHit&& on_hit) {
      std::size_t limit = end < log_->size_ ? end : log_->size_;
      if (stretch_ + 1 < log_->stretches_.size() && log_->stretches_[stretch_ + 1].first < limit)
        limit = log_->stretches_[stretch_ + 1].first;
      const Chunk& chunk = log_->chunks_[chunk_];
      const std::uint8_t* const bytes = chunk.bytes;
      const std::size_t used = chunk.used;
      std::size_t index = index_;
      std::size_t offset = offset_;
      ea_t address = address_;
      while (index + 1 < limit && offset < used && (bytes[offset] & 1) == 0) {
        std::uint16_t word;
        std::memcpy(&word, bytes + offset, 2);
        address += static_cast<ea_t>(static_cast<std::int16_t>(word) >> 1);
        offset += 2;
        ++index;
        on_hit(address);
      }
      index_ = index;
      offset_ = offset;
      address_ = address;
    }
    std::int64_t milliseconds() const { return log_->stretches_[stretch_].base_ms + past_; }

   private:
    friend class HitLog;
    const_iterator(const HitLog* log, std::size_t index);
    // At the first hit of chunk `chunk`.
    const_iterator(const HitLog* log, std::size_t chunk, const Chunk& at);
    // Reads the hit at index_, which starts at (chunk_, offset_).
    void read();

    const HitLog* log_ = nullptr;
    std::size_t index_ = 0;
    std::size_t stretch_ = 0;  // the stretch index_ lies in
    std::size_t chunk_ = 0;
    std::size_t offset_ = 0;  // where the hit after index_ starts in chunk_
    ea_t address_ = 0;        // the hit at index_
    std::int64_t past_ = 0;   // its milliseconds past its stretch's base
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
  // Appends a hit in the millisecond of the one before, near its address (most
  // hits of a run: the 2-byte form), and answers true; answers false, having
  // done nothing, for any other hit, which push_back() appends. Inline and
  // without a failure of its own: the caller's per-hit path stays small.
  bool push_back_short(ea_t address, const HitTime& t) noexcept {
    if (!last_counted_ || chunks_.empty()) return false;
    Chunk& chunk = chunks_.back();
    if (chunk.used + kLongestHit > kChunkBytes || t.time != last_time_.time ||
        t.millitm != last_time_.millitm || t.timezone != last_time_.timezone ||
        t.dstflag != last_time_.dstflag) {
      return false;
    }
    const std::int64_t step = std::int64_t{address} - std::int64_t{last_address_};
    if (!short_step(step)) return false;
    encode_short(chunk.bytes + chunk.used, step);
    chunk.used += 2;
    last_address_ = address;
    ++size_;
    return true;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  HitEvent front() const { return *begin(); }
  HitEvent back() const { return event_of(last_address_, last_past_, stretches_.back()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  // Where each of at most `parts` consecutive pieces of about the same number
  // of hits begins, begin() first: pieces of whole chunks, so that each can be
  // read on its own (a piece ends where the next begins, the last at end()).
  // Empty for an empty log.
  std::vector<const_iterator> split(std::size_t parts) const;
  // Frees every hit: the log is empty afterwards.
  void clear() noexcept;
  // The bytes the hits take in their chunks (without the chunks' unused ends).
  std::size_t packed_bytes() const;

 private:
  // Whether the 2-byte form holds a step of the address (within 16 KiB).
  static constexpr bool short_step(std::int64_t address_step) {
    return address_step >= -(1 << 14) && address_step < (1 << 14);
  }
  // The 2-byte form, for a short step of the address in the same millisecond.
  static void encode_short(std::uint8_t* out, std::int64_t address_step) {
    const auto word = static_cast<std::uint16_t>(static_cast<std::uint64_t>(address_step) << 1);
    std::memcpy(out, &word, 2);
  }
  // Writes the hit at `address`, its steps from the hit before given, in the
  // shortest form that holds them; answers its bytes.
  static std::size_t encode(std::uint8_t* out, ea_t address, std::int64_t address_step,
                            std::int64_t time_step);
  // push_back() of a hit that push_back_short() does not take.
  void push_back_long(const HitEvent& event);
  static HitEvent event_of(ea_t address, std::int64_t past, const Stretch& stretch);

  // The chunks' memory; made at the first hit, so that an empty log holds none.
  std::unique_ptr<ChunkSupply> supply_;
  std::vector<Chunk> chunks_;
  std::vector<Stretch> stretches_;
  std::size_t size_ = 0;
  // The last hit, which the next one is told from.
  ea_t last_address_ = 0;
  std::int64_t last_past_ = 0;
  // Its time, and whether it was counted in its stretch's milliseconds.
  HitTime last_time_{};
  bool last_counted_ = false;
};

// Reads the wall clock through the host.
HitTime read_hit_time();

}  // namespace brenk
