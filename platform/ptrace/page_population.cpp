#include "ptrace/page_population.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "ptrace/work_parts.hpp"

namespace brenk {

namespace {

constexpr std::uintptr_t page_size = 4096;
// Each thread's part: a huge page at least, so that no two threads fault on
// the same one.
constexpr std::size_t least_part = std::size_t{2} << 20;

}  // namespace

void populate_pages(void* begin, std::size_t bytes, std::size_t most_threads) {
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page_size - 1) & ~(page_size - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(page_size - 1);
  if (bytes == 0 || last <= first) return;
  const std::size_t pages = (last - first) / page_size;
  const WorkParts parts(pages, least_part / page_size, most_threads);
  // One thread gains nothing: its own touches fault as fast.
  if (parts.count() < 2) return;
  parts.run([&](std::size_t, std::size_t from, std::size_t to) {
    if (from == to) return;
    // A kernel without MADV_POPULATE_WRITE (before 5.14) answers EINVAL.
    ::madvise(reinterpret_cast<void*>(first + from * page_size), (to - from) * page_size,
              MADV_POPULATE_WRITE);
  });
}

}  // namespace brenk
