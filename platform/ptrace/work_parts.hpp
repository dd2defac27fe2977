// A range of independent items split into parts that threads work on at once:
// the arming's walks over a million blocks, and the like. Each part is a run
// of neighbouring items, so that each thread reads its own stretch of code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace brenk {

class WorkParts {
 public:
  // `items` split into as many parts as there are processors (at most
  // `most_parts`), each of at least `least_items`: one part when there are
  // fewer, or only one processor.
  WorkParts(std::size_t items, std::size_t least_items, std::size_t most_parts)
      : items_(items) {
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t by_size = least_items == 0 ? items : items / least_items;
    parts_ = std::max<std::size_t>(1, std::min({processors, most_parts, by_size}));
  }

  std::size_t count() const { return parts_; }
  // The items [from(part), from(part + 1)) are those of `part`.
  std::size_t from(std::size_t part) const { return items_ * part / parts_; }

  // Calls work(part, from, to) for every part, each but the first on a
  // thread of its own, and waits for them all. The first exception thrown
  // is thrown on once every part is done.
  template <class Work>
  void run(Work&& work) const {
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> failed(parts_);
    auto one = [&](std::size_t part) {
      try {
        work(part, from(part), from(part + 1));
      } catch (...) {
        failed[part] = std::current_exception();
      }
    };
    threads.reserve(parts_ - 1);
    for (std::size_t part = 1; part < parts_; ++part) threads.emplace_back(one, part);
    one(0);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : failed) {
      if (e) std::rethrow_exception(e);
    }
  }

 private:
  std::size_t items_;
  std::size_t parts_ = 1;
};

}  // namespace brenk
