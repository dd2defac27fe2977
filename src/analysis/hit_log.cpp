#include "analysis/hit_log.hpp"

#include "host/host.hpp"

namespace brenk {

HitEvent HitLog::const_iterator::operator*() const {
  const Record& r = log_->record(index_);
  const ZoneChange& zone = log_->zones_[zone_];
  return HitEvent{r.address, HitTime{r.time, r.millitm, zone.timezone, zone.dstflag}};
}

HitLog::const_iterator& HitLog::const_iterator::operator++() {
  ++index_;
  if (zone_ + 1 < log_->zones_.size() && log_->zones_[zone_ + 1].first == index_) ++zone_;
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
  static_assert(sizeof(Record) == 16);
  // Everything that can fail comes first, so that a failure changes nothing.
  if (size_ == chunks_.size() * kChunkRecords) {
    chunks_.reserve(chunks_.size() + 1);
    chunks_.emplace_back(new Record[kChunkRecords]);
  }
  const HitTime& t = event.hit_time;
  if (zones_.empty() || zones_.back().timezone != t.timezone || zones_.back().dstflag != t.dstflag)
    zones_.push_back(ZoneChange{size_, t.timezone, t.dstflag});
  chunks_[size_ / kChunkRecords][size_ % kChunkRecords] = Record{t.time, event.address, t.millitm};
  ++size_;
}

HitEvent HitLog::back() const {
  const Record& r = record(size_ - 1);
  const ZoneChange& zone = zones_.back();
  return HitEvent{r.address, HitTime{r.time, r.millitm, zone.timezone, zone.dstflag}};
}

void HitLog::clear() noexcept {
  std::vector<std::unique_ptr<Record[]>>().swap(chunks_);
  std::vector<ZoneChange>().swap(zones_);
  size_ = 0;
}

HitTime read_hit_time() {
  host_timeb now = host::wall_clock();
  return HitTime{now.time, now.millitm, now.timezone, now.dstflag};
}

}  // namespace brenk
