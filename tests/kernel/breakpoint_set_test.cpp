// The kernel's breakpoint set against a plain ordered set: the same answers
// to every add, remove and query, and the same listing after each step.
#include "kernel/breakpoint_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace brenk {
namespace {

struct Op {
  char kind;  // '+' add, '-' remove
  ea_t ea;
};

// Applies `op` to both and checks that they agree; the listings too when
// `listing` (reading it makes the set whole again).
void apply_and_compare(BreakpointSet& set, std::set<ea_t>& model, const Op& op,
                       bool listing = true) {
  SCOPED_TRACE(std::string(1, op.kind) + std::to_string(op.ea));
  if (op.kind == '+') {
    EXPECT_EQ(set.add(op.ea), model.insert(op.ea).second);
  } else {
    EXPECT_EQ(set.remove(op.ea), model.erase(op.ea) == 1);
  }
  EXPECT_EQ(set.size(), model.size());
  EXPECT_EQ(set.contains(op.ea), model.count(op.ea) == 1);
  if (listing) {
    EXPECT_EQ(set.list(), std::vector<ea_t>(model.begin(), model.end()));
  }
}

TEST(BreakpointSet, AnswersAsAnOrderedSet) {
  const struct {
    const char* what;
    std::vector<Op> ops;
  } cases[] = {
      {"ascending adds, one twice", {{'+', 10}, {'+', 20}, {'+', 20}, {'+', 30}}},
      {"adds below the highest",
       {{'+', 30}, {'+', 10}, {'+', 20}, {'+', 10}, {'+', 5}, {'+', 40}, {'+', 35}}},
      {"ascending removes of all, then adds again",
       {{'+', 1}, {'+', 2}, {'+', 3}, {'-', 1}, {'-', 2}, {'-', 3}, {'-', 3}, {'+', 2}, {'+', 1}}},
      {"descending removes", {{'+', 1}, {'+', 2}, {'+', 3}, {'-', 3}, {'-', 2}, {'+', 4}}},
      {"a removed one added again, removed ones around it",
       {{'+', 1}, {'+', 2}, {'+', 3}, {'+', 4}, {'-', 2}, {'-', 3}, {'+', 2}, {'-', 1}, {'+', 3}}},
      {"removes of absent ones: below, between, above and on an empty set",
       {{'-', 7}, {'+', 5}, {'+', 9}, {'-', 1}, {'-', 7}, {'-', 10}, {'-', 5}, {'-', 5}}},
      {"the highest removed, then one added above and one at its place",
       {{'+', 1}, {'+', 8}, {'-', 8}, {'+', 9}, {'+', 8}, {'-', 1}, {'+', 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BreakpointSet set;
    std::set<ea_t> model;
    for (const Op& op : c.ops) apply_and_compare(set, model, op);
  }
}

TEST(BreakpointSet, AnswersAsAnOrderedSetInLongMixedRuns) {
  std::mt19937 random(14);
  BreakpointSet set;
  std::set<ea_t> model;
  for (int round = 0; round < 20; ++round) {
    // An ascending walk of adds, some scattered adds and removes, and an
    // ascending walk of removes over part of the range, as a run makes them.
    for (ea_t ea = 0; ea < 400; ea += 1 + random() % 7)
      apply_and_compare(set, model, {'+', ea}, false);
    for (int i = 0; i < 40; ++i)
      apply_and_compare(set, model, {random() % 2 ? '+' : '-', static_cast<ea_t>(random() % 420)},
                        i % 10 == 0);
    const ea_t from = random() % 400;
    for (ea_t ea = from; ea < from + 150; ++ea)
      if (random() % 3) apply_and_compare(set, model, {'-', ea}, false);
    EXPECT_EQ(set.list(), std::vector<ea_t>(model.begin(), model.end()));
  }
}

}  // namespace
}  // namespace brenk
