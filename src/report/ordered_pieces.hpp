// Pieces of text made on several threads and handed on in their order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace brenk {

// The threads that make a long table's rows: as many as the machine has
// cores, up to 8.
inline unsigned row_threads() { return std::min(8u, std::thread::hardware_concurrency()); }

// Makes the pieces that `claim` gives out, one after another, on up to
// `threads` threads, and hands each one's text to `take` on the calling
// thread, in the order claimed, as soon as it and those before it are made.
// At most `ahead` pieces are made and not yet taken, so memory stays bounded
// whatever the number of pieces, and taking (writing a file) overlaps making.
//   claim() -> std::optional<Job>: the next piece, none once all are given
//     out; called under a lock, one call at a time.
//   make(const Job&, std::string& text): appends the piece's text to `text`
//     (empty); called on the helper threads, several at once.
//   take(std::string_view text): called on the calling thread.
// A failure of `make` or `take` stops the rest and is thrown on. Without a
// thread to start, the calling thread makes every piece itself.
template <class Job, class Claim, class Make, class Take>
void make_in_order(std::size_t threads, std::size_t ahead, Claim claim, Make make, Take take) {
  struct Slot {
    std::string text;
    bool made = false;
  };
  if (ahead == 0) ahead = 1;
  std::vector<Slot> slots(ahead);
  std::mutex mutex;
  std::condition_variable made_one, taken_one;
  std::size_t claimed = 0, taken = 0;
  bool claims_ended = false, stopping = false;
  std::exception_ptr failure;

  auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      taken_one.wait(lock, [&] { return stopping || claims_ended || claimed - taken < ahead; });
      if (stopping || claims_ended) return;
      std::optional<Job> job;
      try {
        job = claim();
      } catch (...) {
        failure = std::current_exception();
        stopping = true;
      }
      if (!job) {
        claims_ended = true;
        made_one.notify_all();
        taken_one.notify_all();
        return;
      }
      Slot& slot = slots[claimed++ % ahead];
      lock.unlock();
      std::exception_ptr failed;
      try {
        slot.text.clear();
        make(*job, slot.text);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed) {
        if (!failure) failure = failed;
        stopping = true;
        made_one.notify_all();
        taken_one.notify_all();
        return;
      }
      slot.made = true;
      made_one.notify_one();  // only the calling thread waits for pieces
    }
  };

  std::vector<std::jthread> helpers;
  helpers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // as many as could start
    }
  }
  if (helpers.empty()) {
    std::string text;
    while (std::optional<Job> job = claim()) {
      text.clear();
      make(*job, text);
      take(std::string_view(text));
    }
    return;
  }

  auto stop = [&] {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    taken_one.notify_all();
  };
  try {
    std::unique_lock lock(mutex);
    for (;;) {
      made_one.wait(lock, [&] {
        return stopping || slots[taken % ahead].made || (claims_ended && taken == claimed);
      });
      if (stopping || (claims_ended && taken == claimed)) break;
      Slot& slot = slots[taken % ahead];
      lock.unlock();
      take(std::string_view(slot.text));
      lock.lock();
      slot.made = false;
      ++taken;
      taken_one.notify_one();  // one slot free: one helper can go on
    }
  } catch (...) {
    stop();
    helpers.clear();  // joins
    throw;
  }
  stop();
  helpers.clear();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brenk
