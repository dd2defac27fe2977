#include "ptrace/event_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenk {
namespace {

DebugEvent recorded(ea_t address) {
  return DebugEvent{DebugEvent::Kind::breakpoint, address, 7, 0, 0, 1'000 + std::int64_t{address}};
}
DebugEvent trapped(ea_t address) { return DebugEvent{DebugEvent::Kind::breakpoint, address, 7}; }

std::vector<ea_t> addresses(std::span<const DebugEvent> events) {
  std::vector<ea_t> out;
  for (const DebugEvent& e : events) out.push_back(e.address);
  return out;
}

// The recorded hits at the front come out in order, up to the first event of
// another kind, whether or not the queue's oldest were taken one by one.
TEST(EventQueue, RecordedHitsAtTheFrontComeOutInOrder) {
  struct Case {
    const char* name;
    std::vector<DebugEvent> events;
    int taken_alone;  // events taken with take_front first
    std::vector<ea_t> batch;
    std::vector<ea_t> left;  // what take_front gives afterwards
  };
  const std::vector<Case> cases = {
      {"all recorded", {recorded(1), recorded(2), recorded(3)}, 0, {1, 2, 3}, {}},
      {"the first taken alone", {recorded(1), recorded(2), recorded(3)}, 1, {2, 3}, {}},
      {"up to a trap", {recorded(1), recorded(2), trapped(3), recorded(4)}, 0, {1, 2}, {3, 4}},
      {"after one taken, up to the exit",
       {recorded(1), recorded(2), DebugEvent{DebugEvent::Kind::exited}},
       1,
       {2},
       {0}},
      {"a trap in front", {trapped(1), recorded(2)}, 0, {}, {1, 2}},
      {"a trap taken alone, then all recorded",
       {trapped(1), recorded(2), recorded(3)},
       1,
       {2, 3},
       {}},
      {"a hit recorded at 0 ns, read as a trap's",
       {recorded(1), DebugEvent{DebugEvent::Kind::breakpoint, 2, 7, 0, 0, 0}, recorded(3)},
       0,
       {1},
       {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueue queue;
    for (const DebugEvent& e : c.events) queue.push_back(e);
    for (int i = 0; i < c.taken_alone; ++i) queue.take_front();
    std::vector<DebugEvent> into{trapped(99)};
    const std::span<const DebugEvent> batch = queue.take_front_recorded(into);
    // The batch stays whole while new events come in behind it.
    queue.push_back(trapped(50));
    EXPECT_EQ(addresses(batch), c.batch);
    std::vector<ea_t> left;
    while (!queue.empty()) left.push_back(queue.take_front().address);
    std::vector<ea_t> expected = c.left;
    expected.push_back(50);
    EXPECT_EQ(left, expected);
  }
}

}  // namespace
}  // namespace brenk
