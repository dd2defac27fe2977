/*
 * Turns the memory free at the start into a hit count at which one warning is due. The constructor
 * fixes that threshold from the bytes available_memory finds, so count_hits only compares integers
 * until it calls warn.
 */
#include "cli/log_memory_watch.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace brenk {

namespace {

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Working from the right keeps the positions still to come valid: 1234567 gets commas at 4, then
  // 1.
  for (std::size_t at = digits.size(); at > 3;) {
    at -= 3;
    digits.insert(at, 1, ',');
  }
  return digits;
}

}  // namespace

// With 64 bytes available the threshold is 64 / 2 / 8 + 1 = 5 hits, 40 bytes.
LogMemoryWatch::LogMemoryWatch(std::uint64_t available_bytes,
                               std::function<void(const std::string&)> warn)
    : available_(available_bytes),
      // The first hit count whose log is larger than half the memory; none
      // when the memory available is not known.
      warn_at_(available_bytes == 0 ? 0 : available_bytes / 2 / kLogBytesPerHit + 1),
      warn_(std::move(warn)) {}

void LogMemoryWatch::warn() {
  // Set before the callback runs, so count_hits cannot warn again even if it throws.
  warned_ = true;
  const std::uint64_t mb = 1024 * 1024;
  warn_("brenk-host: the hit log has passed half of the memory available (" +
        grouped(available_ / mb) + " MB): " + grouped(warn_at_) + " hits at up to " +
        std::to_string(kLogBytesPerHit) + " bytes each; a longer run may run out of memory\n");
}

std::uint64_t available_memory() {
  // Text that does not start with a number gives 0, which turns the warning off.
  if (const char* forced = std::getenv("BRENK_MEMORY_AVAILABLE"))
    return std::strtoull(forced, nullptr, 10);
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kb = 0;
    if (fields >> key >> kb && key == "MemAvailable:") return kb * 1024;
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure; testing the sign before the casts keeps that from becoming a
  // huge size.
  return pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
}

}  // namespace brenk
