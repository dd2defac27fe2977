// The warning that a run's hit log is taking much of the machine's memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brenk {

// Counts the hits delivered to the plug-in and warns once, through `warn`,
// when the plug-in's hit log passes half of the memory that was available
// when the watch began.
//
// The log's size is estimated from the hits alone, at kLogBytesPerHit: the
// most that brenk.so's hit log keeps per hit (most hits of a real program take
// 2 bytes there, so the warning comes early rather than late). The host's own memory is not counted; it does not
// grow with the hits.
class LogMemoryWatch {
 public:
  static constexpr std::uint64_t kLogBytesPerHit = 8;

  LogMemoryWatch(std::uint64_t available_bytes, std::function<void(const std::string&)> warn);

  // The plug-in has been handed `hits` hits in all (told after each hit or
  // batch of hits).
  void count_hits(std::uint64_t hits) {
    if (!warned_ && warn_at_ != 0 && hits >= warn_at_) warn();
  }
  // The number of hits at which the log passes half of the memory available;
  // 0 (never) when that memory is 0, not known.
  std::uint64_t warn_at() const { return warn_at_; }

 private:
  void warn();

  std::uint64_t available_;
  std::uint64_t warn_at_;
  bool warned_ = false;
  std::function<void(const std::string&)> warn_;
};

// The memory available to a new program now, in bytes: MemAvailable of
// /proc/meminfo, else the free physical pages; 0 when neither is known. BRENK_MEMORY_AVAILABLE (bytes)
// stands in for it when set (tests make it small).
std::uint64_t available_memory();

}  // namespace brenk
