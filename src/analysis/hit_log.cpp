#include "analysis/hit_log.hpp"

#include <algorithm>
#include <cstring>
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

// How a hit is told from the one before: the step of its address (a signed
// number, the address after less the one before) and of its milliseconds past
// the stretch's base. The lowest bits of the first byte say the form:
//   ...0  2 bytes: the address steps by bits 1-15, the time stays;
//   ..01  4 bytes: the time steps by bits 2-9 (0 to 255), the address by bits 10-31;
//   ..11  8 bytes: the time steps by bits 2-31, the address is bits 32-63 whole.
// The first hit of a stretch is told from its base's slack.
namespace {
constexpr std::int64_t kLongTimeStep = std::int64_t{1} << 29;  // the 8-byte form's bound
}  // namespace

std::size_t HitLog::encode(std::uint8_t* out, ea_t address, std::int64_t address_step,
                           std::int64_t time_step) {
  if (time_step == 0 && short_step(address_step)) {
    encode_short(out, address_step);
    return 2;
  }
  if (time_step >= 0 && time_step < 256 && address_step >= -(1 << 21) && address_step < (1 << 21)) {
    const auto word = static_cast<std::uint32_t>(
        1u | static_cast<std::uint32_t>(time_step) << 2 |
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(address_step) << 10));
    std::memcpy(out, &word, 4);
    return 4;
  }
  const std::uint64_t word = 3u | (static_cast<std::uint64_t>(time_step) & 0x3FFF'FFFFu) << 2 |
                             std::uint64_t{address} << 32;
  std::memcpy(out, &word, 8);
  return 8;
}

HitEvent HitLog::event_of(ea_t address, std::int64_t past, const Stretch& stretch) {
  if (stretch.exact) {
    return HitEvent{address, HitTime{stretch.exact_time, stretch.exact_millitm, stretch.timezone,
                                     stretch.dstflag}};
  }
  const std::int64_t ms = stretch.base_ms + past;
  std::int64_t seconds = ms / 1000, millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return HitEvent{address, HitTime{seconds, static_cast<std::uint16_t>(millis), stretch.timezone,
                                   stretch.dstflag}};
}

HitLog::const_iterator::const_iterator(const HitLog* log, std::size_t index)
    : log_(log), index_(index), past_(kBaseSlack) {
  if (index_ == 0 && index_ < log_->size_) read();
}

HitLog::const_iterator::const_iterator(const HitLog* log, std::size_t chunk, const Chunk& at)
    : log_(log), index_(at.first), chunk_(chunk), address_(at.address_before) {
  // The stretch the chunk's first hit lies in: the last one that begins at or before it.
  const auto after = std::upper_bound(
      log_->stretches_.begin(), log_->stretches_.end(), index_,
      [](std::size_t index, const Stretch& stretch) { return index < stretch.first; });
  stretch_ = static_cast<std::size_t>(after - log_->stretches_.begin()) - 1;
  past_ = log_->stretches_[stretch_].first == index_ ? kBaseSlack : at.past_before;
  read();
}

std::vector<HitLog::const_iterator> HitLog::split(std::size_t parts) const {
  std::vector<const_iterator> starts;
  if (size_ == 0) return starts;
  starts.push_back(begin());
  if (parts < 2) return starts;
  const std::size_t per_part = (size_ + parts - 1) / parts;
  for (std::size_t c = 1; c < chunks_.size() && starts.size() < parts; ++c) {
    const Chunk& chunk = chunks_[c];
    // An empty chunk at the back (a failed append) holds no hit to begin at.
    if (chunk.used == 0 || chunk.first < starts.back().index_ + per_part) continue;
    starts.push_back(const_iterator(this, c, chunk));
  }
  return starts;
}

HitEvent HitLog::const_iterator::operator*() const {
  return event_of(address_, past_, log_->stretches_[stretch_]);
}

HitLog::const_iterator& HitLog::const_iterator::operator++() {
  ++index_;
  if (index_ == log_->size_) return *this;
  if (stretch_ + 1 < log_->stretches_.size() && log_->stretches_[stretch_ + 1].first == index_) {
    ++stretch_;
    past_ = kBaseSlack;
  }
  read();
  return *this;
}

void HitLog::const_iterator::read() {
  while (offset_ == log_->chunks_[chunk_].used) {
    ++chunk_;
    offset_ = 0;
  }
  const std::uint8_t* at = log_->chunks_[chunk_].bytes + offset_;
  if ((at[0] & 1) == 0) {
    std::uint16_t word;
    std::memcpy(&word, at, 2);
    address_ += static_cast<ea_t>(static_cast<std::int16_t>(word) >> 1);
    offset_ += 2;
  } else if ((at[0] & 2) == 0) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    past_ += (word >> 2) & 0xFF;
    address_ += static_cast<ea_t>(static_cast<std::int32_t>(word) >> 10);
    offset_ += 4;
  } else {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    past_ += static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
    address_ = static_cast<ea_t>(word >> 32);
    offset_ += 8;
  }
}

HitLog& HitLog::operator=(const HitLog& other) {
  if (this != &other) {
    HitLog copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void HitLog::push_back(const HitEvent& event) {
  if (!push_back_short(event.address, event.hit_time)) push_back_long(event);
}

void HitLog::push_back_long(const HitEvent& event) {
  const HitTime& t = event.hit_time;
  // Everything that can fail comes first, so that a failure changes nothing
  // that reading sees (at worst an empty chunk at the back, which the next
  // hit fills).
  // A push_back that throws leaves the list as it was (the chunk taken stays
  // the supply's); the list grows by doubling. A chunk is read only where
  // written.
  if (chunks_.empty() || chunks_.back().used + kLongestHit > kChunkBytes) {
    if (!supply_) supply_ = std::make_unique<ChunkSupply>();
    chunks_.push_back(Chunk{supply_->take(), 0, size_, last_address_, last_past_});
  }
  const bool countable =
      t.millitm < 1000 && t.time >= -kCountableSeconds && t.time <= kCountableSeconds;
  const std::int64_t ms = countable ? t.time * 1000 + t.millitm : 0;
  // Whether the hit can be told within stretch `s`: same zone fields, and
  // milliseconds past its base that fit, at a step the 8-byte form holds.
  auto fits = [&](const Stretch& s) {
    if (s.exact || !countable || s.timezone != t.timezone || s.dstflag != t.dstflag ||
        ms < s.base_ms) {
      return false;
    }
    const std::uint64_t past =
        static_cast<std::uint64_t>(ms) - static_cast<std::uint64_t>(s.base_ms);
    if (past > std::numeric_limits<std::uint32_t>::max()) return false;
    const std::int64_t step = static_cast<std::int64_t>(past) - last_past_;
    return step >= -kLongTimeStep && step < kLongTimeStep;
  };
  std::int64_t before = last_past_;
  if (stretches_.empty() || !fits(stretches_.back())) {
    if (countable) {
      stretches_.push_back(Stretch{size_, ms - kBaseSlack, 0, 0, false, t.timezone, t.dstflag});
    } else {
      stretches_.push_back(Stretch{size_, 0, t.time, t.millitm, true, t.timezone, t.dstflag});
    }
    before = kBaseSlack;
  }
  // An exact stretch's one hit counts as its base's slack.
  const std::int64_t past = countable ? ms - stretches_.back().base_ms : kBaseSlack;
  Chunk& chunk = chunks_.back();
  chunk.used += encode(chunk.bytes + chunk.used, event.address,
                       std::int64_t{event.address} - std::int64_t{last_address_}, past - before);
  last_address_ = event.address;
  last_past_ = past;
  last_counted_ = countable;
  last_time_ = t;
  ++size_;
}

void HitLog::clear() noexcept {
  std::vector<Chunk>().swap(chunks_);
  supply_.reset();
  std::vector<Stretch>().swap(stretches_);
  size_ = 0;
  last_address_ = 0;
  last_past_ = 0;
  last_counted_ = false;
}

std::size_t HitLog::packed_bytes() const {
  std::size_t bytes = 0;
  for (const Chunk& chunk : chunks_) bytes += chunk.used;
  return bytes;
}

HitTime read_hit_time() {
  const host_timeb now = host::wall_clock();
  // The host's record, copied whole: the log compares the fields after the
  // seconds in one read, which would wait for fields stored one by one
  // (measured: a tenth of the time of a recorded hit's delivery).
  static_assert(sizeof(HitTime) == sizeof(host_timeb) &&
                offsetof(HitTime, time) == offsetof(host_timeb, time) &&
                offsetof(HitTime, millitm) == offsetof(host_timeb, millitm) &&
                offsetof(HitTime, timezone) == offsetof(host_timeb, timezone) &&
                offsetof(HitTime, dstflag) == offsetof(host_timeb, dstflag));
  HitTime time;
  std::memcpy(&time, &now, sizeof time);
  return time;
}

}  // namespace brenk
