/*
 * Checks how split_arguments cuts a text into arguments, where blanks separate, double quotes
 * protect blanks and the quotes themselves are dropped.
 */
#include "ptrace/argument_text.hpp"

#include <gtest/gtest.h>

namespace brenk {
namespace {

TEST(SplitArguments, BlanksSeparateAndQuotesGroup) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // Quotes can open inside a word, an unclosed one runs to the end, and a backslash is kept.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"one", {"one"}},
      {"  one   two\tthree\n", {"one", "two", "three"}},
      {"\"two words\" after", {"two words", "after"}},
      {"pre\"fix x\"post next", {"prefix xpost", "next"}},
      {"\"\" empty", {"", "empty"}},
      {"a \"unclosed  tail", {"a", "unclosed  tail"}},
      {"back\\slash", {"back\\slash"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_arguments(c.text), c.expected) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace brenk
