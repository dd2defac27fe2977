// The wall clock while the kernel delivers hits that the program recorded
// earlier: the plug-in reads the time of the recording, not the present.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host_abi.hpp"
#include "kernel/kernel.hpp"
#include "kernel/kernel_exports.hpp"
#include "kernel/wall_clock.hpp"
#include "zone_guard.hpp"

namespace brenk {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A debugger that answers the events it was given, in order, and counts resumes.
class QueuedDebugger : public Debugger {
 public:
  explicit QueuedDebugger(std::deque<DebugEvent> events) : events_(std::move(events)) {}
  const char* name() const override { return "queued"; }
  bool start(const std::string&, const std::string&, const std::string&, const std::vector<ea_t>&,
             std::string&) override {
    return true;
  }
  bool insert_breakpoint(ea_t) override { return true; }
  void remove_breakpoint(ea_t) override {}
  void request_suspend() override { ++suspends; }
  void resume() override { ++resumes; }
  std::optional<DebugEvent> wait_event() override {
    if (events_.empty()) return std::nullopt;
    DebugEvent event = events_.front();
    events_.pop_front();
    return event;
  }
  // The hits found ready after the first wait, answered once.
  std::span<const DebugEvent> take_ready_hits() override {
    handed_ = std::move(ready);
    ready.clear();
    return handed_;
  }

  int resumes = 0;
  int suspends = 0;
  std::vector<DebugEvent> ready;

 private:
  std::deque<DebugEvent> events_;
  std::vector<DebugEvent> handed_;
};

// What a hook saw of one breakpoint notification.
struct Reading {
  ea_t address;
  host_timeb clock;
};

// Reads the clock as the plug-in does, twice (around a request of its own),
// and continues the process.
std::intptr_t read_clock(void* user_data, int code, va_list va) {
  if (code != dbg_bpt) return 0;
  (void)va_arg(va, thid_t);
  ea_t address = va_arg(va, ea_t);
  auto& readings = *static_cast<std::vector<Reading>*>(user_data);
  host_timeb first{}, second{};
  host_ftime(&first);
  callui(ui_dbg_get_process_state);
  host_ftime(&second);
  EXPECT_EQ(first.time, second.time);
  EXPECT_EQ(first.millitm, second.millitm);
  readings.push_back({address, first});
  callui(ui_dbg_continue_process);
  return 0;
}

DebugEvent hit(ea_t address, std::int64_t recorded_ns) {
  DebugEvent event{DebugEvent::Kind::breakpoint, address, 7};
  event.recorded_ns = recorded_ns;
  return event;
}

TEST(RecordedHitClock, HooksReadTheTimeOfTheRecording) {
  // 2026-12-15 10:15:02.250 UTC, and moments a few seconds after it.
  const std::int64_t t0 = 1'797'329'702LL * kNanosPerSecond + 250'000'000;
  const host_timeb scripted{1'000'000'000, 999, 0, 0};  // the clock outside recorded hits
  struct Step {
    DebugEvent event;
    std::int64_t time;
    std::uint16_t millitm;
  };
  const std::vector<Step> steps = {
      {hit(0x10, t0), 1'797'329'702, 250},
      {hit(0x20, t0 + 3 * kNanosPerSecond + 499'999), 1'797'329'705, 250},
      {hit(0x30, 0), scripted.time, scripted.millitm},  // a live stop: the clock as ever
      {hit(0x40, t0 + 5 * kNanosPerSecond + 750'000'000), 1'797'329'708, 0},
      {hit(0x50, t0 + 5 * kNanosPerSecond + 749'999'999), 1'797'329'707, 999},
  };
  std::deque<DebugEvent> events;
  for (const Step& s : steps) events.push_back(s.event);

  Kernel kernel{Database{}};
  kernel.set_clock([&] { return scripted; });
  auto owned = std::make_unique<QueuedDebugger>(std::move(events));
  QueuedDebugger& debugger = *owned;
  kernel.select_debugger(std::move(owned));
  set_current_kernel(&kernel);
  std::vector<Reading> readings;
  ASSERT_TRUE(hook_to_notification_point(HT_DBG, read_clock, &readings));
  ASSERT_TRUE(kernel.begin_process(ProcessTarget{"/prog", "", "", {}}));
  while (kernel.pump_one_event()) {
    // Between deliveries the kernel's clock is its own again.
    EXPECT_EQ(kernel.wall_clock().time, scripted.time);
  }
  set_current_kernel(nullptr);

  ASSERT_EQ(readings.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(readings[i].address, steps[i].event.address);
    EXPECT_EQ(readings[i].clock.time, steps[i].time);
    EXPECT_EQ(readings[i].clock.millitm, steps[i].millitm);
  }
  // Every continue after a recorded hit still reached the debugger.
  EXPECT_EQ(debugger.resumes, static_cast<int>(steps.size()));
  EXPECT_EQ(kernel.process_state(), ProcessState::running);
}

// Hits the debugger has ready are delivered in order, each at the time of its
// recording, without a resume asked of the debugger for each; a hit whose
// breakpoint a hook deleted meanwhile is not delivered.
TEST(RecordedHitClock, ReadyHitsComeInOrderAndSkipDeletedBreakpoints) {
  const std::int64_t t0 = 1'797'329'702LL * kNanosPerSecond + 250'000'000;
  const std::int64_t ms = 1'000'000;
  struct Case {
    const char* what;
    ea_t delete_at;  // when the hit here is delivered, breakpoint 0x30 is deleted; 0: never
    std::vector<ea_t> delivered;
  };
  const Case cases[] = {
      {"nothing deleted", 0, {0x10, 0x20, 0x30, 0x40, 0x30}},
      {"deleted by the hook of a ready hit", 0x20, {0x10, 0x20, 0x40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Kernel kernel{Database{}};
    for (ea_t ea : {0x10u, 0x20u, 0x30u, 0x40u}) ASSERT_TRUE(kernel.add_breakpoint(ea));
    auto owned = std::make_unique<QueuedDebugger>(std::deque<DebugEvent>{hit(0x10, t0)});
    QueuedDebugger& debugger = *owned;
    debugger.ready = {hit(0x20, t0 + 1 * ms), hit(0x30, t0 + 2 * ms), hit(0x40, t0 + 3 * ms),
                      hit(0x30, t0 + 4 * ms)};
    kernel.select_debugger(std::move(owned));
    set_current_kernel(&kernel);
    struct Hook {
      Kernel* kernel;
      ea_t delete_at;
      std::vector<Reading> readings;
    } hook{&kernel, c.delete_at, {}};
    auto on_hit = [](void* user_data, int code, va_list va) -> std::intptr_t {
      if (code != dbg_bpt) return 0;
      (void)va_arg(va, thid_t);
      auto& h = *static_cast<Hook*>(user_data);
      const ea_t address = va_arg(va, ea_t);
      host_timeb clock{};
      host_ftime(&clock);
      h.readings.push_back({address, clock});
      if (address == h.delete_at) h.kernel->del_breakpoint(0x30);
      callui(ui_dbg_continue_process);
      return 0;
    };
    ASSERT_TRUE(hook_to_notification_point(HT_DBG, on_hit, &hook));
    ASSERT_TRUE(kernel.begin_process(ProcessTarget{"/prog", "", "", {}}));
    // The serve loop: wait, resume what no hook resumed, take the ready hits.
    while (kernel.pump_one_event()) {
      if (kernel.process_state() == ProcessState::suspended) kernel.user_resume();
      kernel.deliver_ready_hits();
    }
    set_current_kernel(nullptr);

    std::vector<ea_t> delivered;
    std::vector<int> millis;
    for (const Reading& r : hook.readings) {
      delivered.push_back(r.address);
      millis.push_back(r.clock.millitm);
    }
    EXPECT_EQ(delivered, c.delivered);
    // Each hit read at the millisecond it was recorded in.
    const std::vector<int> expected_millis =
        c.delete_at ? std::vector<int>{250, 251, 253} : std::vector<int>{250, 251, 252, 253, 254};
    EXPECT_EQ(millis, expected_millis);
    EXPECT_EQ(debugger.resumes, 1);  // the waited-for hit's alone
    EXPECT_EQ(kernel.process_state(), ProcessState::running);
  }
}

TEST(WallClockAt, ConvertsAMomentAsThePresentIsConverted) {
  testing::ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* what;
    std::int64_t ns;
    std::int64_t time;
    std::uint16_t millitm;
    std::int16_t dstflag;
  };
  const std::vector<Case> cases = {
      {"winter", 1'797'329'702LL * kNanosPerSecond + 1'999'999, 1'797'329'702, 1, 0},
      {"summer", 1'781'000'000LL * kNanosPerSecond + 999'999'999, 1'781'000'000, 999, 1},
      {"the epoch", 0, 0, 0, 0},
      {"before the epoch", -1, -1, 999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_timeb at = wall_clock_at(c.ns);
    EXPECT_EQ(at.time, c.time);
    EXPECT_EQ(at.millitm, c.millitm);
    EXPECT_EQ(at.timezone, 300);  // the zone's standard offset, summer or not
    EXPECT_EQ(at.dstflag, c.dstflag);
  }
  // The present, converted the same way.
  host_timeb now = real_wall_clock();
  host_timeb again = wall_clock_at(static_cast<std::int64_t>(now.time) * kNanosPerSecond +
                                   now.millitm * 1'000'000LL);
  EXPECT_EQ(again.time, now.time);
  EXPECT_EQ(again.millitm, now.millitm);
  EXPECT_EQ(again.timezone, now.timezone);
  EXPECT_EQ(again.dstflag, now.dstflag);
}

// A hook of a ready hit that continues and then suspends the process gets
// both, in its order: the suspension reaches the debugger once the program
// runs on (the other order would suspend a process that never stopped, a
// request with nothing to do).
TEST(RecordedHitClock, ARequestAfterAReadyHitsContinueFollowsIt) {
  Kernel kernel{Database{}};
  for (ea_t ea : {0x10u, 0x20u, 0x30u}) ASSERT_TRUE(kernel.add_breakpoint(ea));
  auto owned = std::make_unique<QueuedDebugger>(std::deque<DebugEvent>{hit(0x10, 1)});
  QueuedDebugger& debugger = *owned;
  debugger.ready = {hit(0x20, 2), hit(0x30, 3)};
  kernel.select_debugger(std::move(owned));
  set_current_kernel(&kernel);
  auto on_hit = [](void*, int code, va_list va) -> std::intptr_t {
    if (code != dbg_bpt) return 0;
    (void)va_arg(va, thid_t);
    const ea_t address = va_arg(va, ea_t);
    callui(ui_dbg_continue_process);
    if (address == 0x20) callui(ui_dbg_suspend_process);
    return 0;
  };
  ASSERT_TRUE(hook_to_notification_point(HT_DBG, on_hit, nullptr));
  ASSERT_TRUE(kernel.begin_process(ProcessTarget{"/prog", "", "", {}}));
  while (kernel.pump_one_event()) {
    if (kernel.process_state() == ProcessState::suspended) kernel.user_resume();
    kernel.deliver_ready_hits();
  }
  set_current_kernel(nullptr);
  EXPECT_EQ(debugger.suspends, 1);
  EXPECT_EQ(debugger.resumes, 1);  // the waited-for hit's alone
}

}  // namespace
}  // namespace brenk
