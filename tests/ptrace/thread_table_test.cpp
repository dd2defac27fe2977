// A traced thread's state: the transitions the debugger makes, and those that
// would break what must hold, which throw.
#include "ptrace/thread_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace brenk {
namespace {

// Runs short lists of operations on a new TracedThread and checks either the state it ends in or
// that the last operation throws std::logic_error. Naming the operations lets a test case hold its
// sequence as plain data, which apply turns into calls on the thread one by one. Two of them, step
// and interrupt, set a field instead of calling a method; whether a later call is accepted can
// depend on those fields.
enum class Op {
  let_go,
  report,
  hold_at,
  suspend,
  group_stop,
  unhold,
  park,
  unpark,
  step,
  interrupt,
  vfork_wait,
  vfork_done
};

void apply(TracedThread& thread, Op op) {
  switch (op) {
    case Op::let_go:
      return thread.let_go();
    case Op::report:
      return thread.stop();
    case Op::hold_at:
      return thread.hold_at_breakpoint(RemoteAddress{0x401000});
    case Op::suspend:
      // Suspension and job-control stop share one method; the flag is true for the job-control
      // stop.
      return thread.hold_suspended(false);
    case Op::group_stop:
      return thread.hold_suspended(true);
    case Op::unhold:
      return thread.unhold();
    case Op::park:
      return thread.park(Parked{Resume::cont, 0});
    case Op::unpark:
      thread.unpark();
      return;
    case Op::step:
      thread.step = Step{RemoteAddress{0x401000}, {}};
      return;
    case Op::interrupt:
      thread.interrupting = true;
      return;
    case Op::vfork_wait:
      return thread.wait_for_vfork();
    case Op::vfork_done:
      return thread.end_vfork_wait();
  }
}

TEST(TracedThread, MovesOnlyBetweenStatesThatMayFollowEachOther) {
  struct Case {
    const char* what;
    std::vector<Op> ops;                 // from a thread just added, stopped
    std::optional<ThreadState> ends_in;  // nullopt: the last one throws
  };
  // The accepted sequences come first, then the refused ones. Some differ in a single operation: a
  // thread that still owes an interrupt stop may be held at a breakpoint but not suspended, while
  // a stepping thread may be suspended but not held at a breakpoint.
  const Case cases[] = {
      {"a hit, passed", {Op::hold_at, Op::unhold, Op::let_go}, ThreadState::running},
      {"a job-control stop, resumed", {Op::group_stop, Op::unhold}, ThreadState::stopped},
      {"parked, released", {Op::park, Op::unpark, Op::let_go}, ThreadState::running},
      {"a report while running", {Op::let_go, Op::report}, ThreadState::stopped},
      {"suspended while stepping", {Op::step, Op::suspend}, ThreadState::suspended},
      {"a hit before the interrupt stop it owes",
       {Op::interrupt, Op::hold_at},
       ThreadState::at_breakpoint},
      {"a vfork parent, its child done",
       {Op::vfork_wait, Op::vfork_done, Op::let_go},
       ThreadState::running},
      {"let go twice", {Op::let_go, Op::let_go}, std::nullopt},
      {"let go while its vfork child runs", {Op::vfork_wait, Op::let_go}, std::nullopt},
      {"waits for a vfork child while its interrupt stop is still to come",
       {Op::interrupt, Op::vfork_wait},
       std::nullopt},
      {"held while running", {Op::let_go, Op::hold_at}, std::nullopt},
      {"held at a breakpoint while stepping over another", {Op::step, Op::hold_at}, std::nullopt},
      {"suspended while its interrupt stop is still to come",
       {Op::interrupt, Op::suspend},
       std::nullopt},
      {"parked while held", {Op::suspend, Op::park}, std::nullopt},
      {"unparked while held", {Op::hold_at, Op::unpark}, std::nullopt},
      {"unheld while parked", {Op::park, Op::unhold}, std::nullopt},
  };
  for (const Case& c : cases) {
    TracedThread thread;
    // Applies all but the last operation, outside EXPECT_THROW, so a throw from an earlier one
    // fails the test instead of passing for the expected one. With let_go twice, the loop runs the
    // first and the second must throw. The list must not be empty, since back() is read below.
    for (std::size_t i = 0; i + 1 < c.ops.size(); ++i) apply(thread, c.ops[i]);
    if (c.ends_in) {
      apply(thread, c.ops.back());
      EXPECT_EQ(thread.state(), *c.ends_in) << c.what;
    } else {
      EXPECT_THROW(apply(thread, c.ops.back()), std::logic_error) << c.what;
    }
  }
}

}  // namespace
}  // namespace brenk
