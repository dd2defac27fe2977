/*
 * Checks that WorkParts splits items into consecutive ranges that match from() and cover each item
 * once, and that an exception in one part still lets the others finish.
 */
#include "ptrace/work_parts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brenk {
namespace {

TEST(WorkPartsTest, PartsCoverEveryItemOnceInOrder) {
  // hardware_concurrency() may return 0 when the number is unknown; the expected count must stay
  // at least 1.
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    std::size_t items, least_items, most_parts;
    std::size_t parts;  // expected, before the processors' limit
  };
  // 25 items in parts of at least 10 make 25 / 10 = 2 parts; no items still make one part.
  const Case cases[] = {
      {0, 10, 8, 1},      {5, 10, 8, 1},  {10, 10, 8, 1},     {25, 10, 8, 2},
      {1000, 10, 8, 8},   {1000, 0, 3, 3}, {7, 1, 100, 7},     {1000, 10, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.items << " items, parts of at least " << c.least_items
                                      << ", at most " << c.most_parts);
    const WorkParts parts(c.items, c.least_items, c.most_parts);
    EXPECT_EQ(parts.count(), std::min(c.parts, processors));
    // Atomic because parts may run on several threads at once.
    std::vector<std::atomic<int>> seen(c.items);
    std::vector<std::atomic<int>> called(parts.count());
    parts.run([&](std::size_t part, std::size_t from, std::size_t to) {
      ++called[part];
      EXPECT_EQ(from, parts.from(part));
      EXPECT_EQ(to, parts.from(part + 1));
      for (std::size_t i = from; i < to; ++i) ++seen[i];
    });
    EXPECT_EQ(parts.from(0), 0u);
    EXPECT_EQ(parts.from(parts.count()), c.items);
    for (std::size_t part = 0; part < parts.count(); ++part) EXPECT_EQ(called[part], 1) << part;
    for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(seen[i], 1) << i;
  }
}

TEST(WorkPartsTest, AFailingPartIsThrownOnOnceEveryPartIsDone) {
  const WorkParts parts(1000, 1, 4);
  // With a count of 1 there is no part 1, so nothing would throw.
  if (parts.count() < 2) GTEST_SKIP() << "one processor";
  std::atomic<std::size_t> done{0};
  EXPECT_THROW(parts.run([&](std::size_t part, std::size_t, std::size_t) {
                 if (part == 1) throw std::runtime_error("part 1");
                 ++done;
               }),
               std::runtime_error);
  // 3 with four processors or more; lower if run() threw before the other parts ended.
  EXPECT_EQ(done, parts.count() - 1);
}

}  // namespace
}  // namespace brenk
