#include "analysis/hit_log.hpp"

#include <limits>

#include "host/host.hpp"

namespace brenk {

namespace {

// Seconds whose milliseconds, less a base's slack, fit an int64 with room.
constexpr std::int64_t kCountableSeconds =
    std::numeric_limits<std::int64_t>::max() / 1000 - 10'000'000;
// A new stretch's base lies this far below its first hit, so that a clock
// set back a little does not start another at once.
constexpr std::int64_t kBaseSlack = std::int64_t{1} << 31;

}  // namespace

HitEvent HitLog::event_of(const Record& record, const Stretch& stretch) {
  if (stretch.exact) {
    return HitEvent{record.address, HitTime{stretch.exact_time, stretch.exact_millitm,
                                            stretch.timezone, stretch.dstflag}};
  }
  const std::int64_t ms = stretch.base_ms + record.ms;
  std::int64_t seconds = ms / 1000, millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return HitEvent{record.address, HitTime{seconds, static_cast<std::uint16_t>(millis),
                                          stretch.timezone, stretch.dstflag}};
}

HitEvent HitLog::const_iterator::operator*() const {
  return event_of(log_->record(index_), log_->stretches_[stretch_]);
}

HitLog::const_iterator& HitLog::const_iterator::operator++() {
  ++index_;
  if (stretch_ + 1 < log_->stretches_.size() && log_->stretches_[stretch_ + 1].first == index_)
    ++stretch_;
  return *this;
}

HitLog& HitLog::operator=(const HitLog& other) {
  if (this != &other) {
    HitLog copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void HitLog::push_back(const HitEvent& event) {
  static_assert(sizeof(Record) == 8);
  // Everything that can fail comes first, so that a failure changes nothing.
  if (size_ == chunks_.size() * kChunkRecords) {
    chunks_.reserve(chunks_.size() + 1);
    chunks_.emplace_back(new Record[kChunkRecords]);
  }
  const HitTime& t = event.hit_time;
  const bool countable =
      t.millitm < 1000 && t.time >= -kCountableSeconds && t.time <= kCountableSeconds;
  const std::int64_t ms = countable ? t.time * 1000 + t.millitm : 0;
  const Stretch* in = stretches_.empty() ? nullptr : &stretches_.back();
  if (!in || in->exact || !countable || in->timezone != t.timezone || in->dstflag != t.dstflag ||
      ms < in->base_ms ||
      static_cast<std::uint64_t>(ms) - static_cast<std::uint64_t>(in->base_ms) >
          std::numeric_limits<std::uint32_t>::max()) {
    if (countable) {
      stretches_.push_back(Stretch{size_, ms - kBaseSlack, 0, 0, false, t.timezone, t.dstflag});
    } else {
      stretches_.push_back(Stretch{size_, 0, t.time, t.millitm, true, t.timezone, t.dstflag});
    }
  }
  const std::uint32_t past = countable ? static_cast<std::uint32_t>(ms - stretches_.back().base_ms) : 0;
  chunks_[size_ / kChunkRecords][size_ % kChunkRecords] = Record{event.address, past};
  ++size_;
}

HitEvent HitLog::back() const {
  return event_of(record(size_ - 1), stretches_.back());
}

void HitLog::clear() noexcept {
  std::vector<std::unique_ptr<Record[]>>().swap(chunks_);
  std::vector<Stretch>().swap(stretches_);
  size_ = 0;
}

HitTime read_hit_time() {
  host_timeb now = host::wall_clock();
  return HitTime{now.time, now.millitm, now.timezone, now.dstflag};
}

}  // namespace brenk
