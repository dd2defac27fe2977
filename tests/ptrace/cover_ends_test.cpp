// The ends of a block's safe runs as a set of bits: the lookups the patch
// plan makes, across the two words of the set.
#include "ptrace/cover_ends.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenk {
namespace {

TEST(CoverEnds, AnswersTheLeastEndAtLeastAnOffset) {
  struct Case {
    std::vector<std::size_t> ends;
    std::size_t least;
    std::size_t first_at_least;
  };
  const Case cases[] = {
      {{}, 1, 0},         {{3, 7}, 5, 7},   {{3, 7}, 3, 3},      {{3, 7}, 8, 0},
      {{63, 64}, 60, 63}, {{2, 64}, 3, 64}, {{2, 127}, 65, 127}, {{127}, 128, 0},
  };
  for (const Case& c : cases) {
    CoverEnds ends;
    for (std::size_t end : c.ends) ends.add(end);
    EXPECT_EQ(ends.first_at_least(c.least), c.first_at_least) << c.least;
    EXPECT_EQ(ends.empty(), c.ends.empty());
    EXPECT_EQ(ends.front(), c.ends.empty() ? 0 : c.ends.front());
    EXPECT_EQ(ends.back(), c.ends.empty() ? 0 : c.ends.back());
    std::vector<std::size_t> listed;
    for (std::size_t end = ends.front(); end != 0; end = ends.next_after(end))
      listed.push_back(end);
    EXPECT_EQ(listed, c.ends);
    for (std::size_t end : c.ends) EXPECT_TRUE(ends.contains(end));
    EXPECT_FALSE(ends.contains(1));
    EXPECT_FALSE(ends.contains(128));
  }
}

}  // namespace
}  // namespace brenk
