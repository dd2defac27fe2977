/*
 * Drives a kernel through the plug-in's entry points, callui and hook_to_notification_point, and
 * checks what reaches the hooks, the debugger and the message sink. These entry points take no
 * kernel argument, so the fixture installs its own kernel as the current one first. A debugger
 * that runs no process writes each request into a log shared with the fixture. Its events never
 * come from waiting: the tests hand them to deliver, which calls the hooks. Each test then
 * compares the logs as whole lists, so order and absence count as much as presence.
 */
#include "kernel/kernel.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_abi.hpp"
#include "kernel/kernel_exports.hpp"

namespace brenk {
namespace {

// A debugger that records what the kernel asks of it.
class RecordingDebugger : public Debugger {
 public:
  explicit RecordingDebugger(std::vector<std::string>& log) : log_(log) {}
  const char* name() const override { return "recording"; }
  bool start(const std::string& path, const std::string&, const std::string&,
             const std::vector<ea_t>& breakpoints, std::string&) override {
    log_.push_back("start " + path + " with " + std::to_string(breakpoints.size()));
    return true;
  }
  bool insert_breakpoint(ea_t ea) override {
    log_.push_back("insert " + std::to_string(ea));
    // The request is logged before the answer, so a refused breakpoint still leaves its "insert"
    // line.
    return ea != refused_by_process;
  }
  void remove_breakpoint(ea_t ea) override { log_.push_back("remove " + std::to_string(ea)); }
  void request_suspend() override { log_.push_back("suspend"); }
  void resume() override { log_.push_back("resume"); }
  std::optional<DebugEvent> wait_event() override { return std::nullopt; }

  ea_t refused_by_process = 0;

 private:
  std::vector<std::string>& log_;
};

// A kernel that is the current one while the fixture lives.
class KernelTest : public ::testing::Test {
 protected:
  KernelTest() : kernel_(Database{}) {
    kernel_.set_trace(&trace_);
    kernel_.set_message_sink([this](std::string_view text) { messages_ += text; });
    auto debugger = std::make_unique<RecordingDebugger>(debugger_log_);
    // The raw pointer is taken before the move, which empties the unique_ptr; tests use it to
    // change the debugger the kernel now owns.
    debugger_ = debugger.get();
    kernel_.select_debugger(std::move(debugger));
    set_current_kernel(&kernel_);
  }
  // The body runs before the members are destroyed, so the current kernel never points at a dead
  // one.
  ~KernelTest() override { set_current_kernel(nullptr); }

  Kernel kernel_;
  std::ostringstream trace_;
  std::string messages_;
  std::vector<std::string> debugger_log_;
  RecordingDebugger* debugger_ = nullptr;
};

// Hooks that note their calls in a shared log, and may unhook hooks when
// called, then hook others (once).
struct HookState {
  std::string name;
  std::vector<std::string>* calls;
  std::vector<HookState*> unhook_when_called;
  std::vector<HookState*> hook_when_called;
};

// Turns a notification into text by reading its arguments in the order and with the types they
// were passed: for a breakpoint the thread, then the address. Thread 7 stopping at 4096 gives "a
// 12 7 4096" for hook a.
std::intptr_t note_call(void* user_data, int code, va_list va) {
  auto* self = static_cast<HookState*>(user_data);
  std::string call = self->name + " " + std::to_string(code);
  if (code == dbg_bpt) {
    thid_t thread = va_arg(va, thid_t);
    ea_t ea = va_arg(va, ea_t);
    call += " " + std::to_string(thread) + " " + std::to_string(ea);
  } else if (code == dbg_process_exit) {
    call += " " + std::to_string(va_arg(va, int));
  }
  // Noted before any hook is changed, so a hook that unhooks itself still shows this call.
  self->calls->push_back(call);
  // Unhooking comes before hooking, so a hook named in both lists is removed and then added at the
  // end.
  for (HookState* other : self->unhook_when_called)
    unhook_from_notification_point(HT_DBG, note_call, other);
  for (HookState* other : self->hook_when_called)
    hook_to_notification_point(HT_DBG, note_call, other);
  // Only the hooking happens once; the unhook list stays. In the last case b therefore removes a
  // again in the second notification, before a's turn comes, which leaves "b 2 3", "c 2 3".
  self->hook_when_called.clear();
  return 0;
}

TEST_F(KernelTest, HookingAndUnhookingInsideANotification) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> unhooks;  // hook i unhooks hook j when called
    std::vector<std::string> first, second;    // calls of two notifications
    std::vector<std::pair<int, int>> hooks;    // hook i hooks hook j (d: 3) when first called
  };
  const std::vector<Case> cases = {
      {"nobody unhooks",
       {},
       {"a 12 7 4096", "b 12 7 4096", "c 12 7 4096"},
       {"a 2 3", "b 2 3", "c 2 3"},
       {}},
      {"a hook unhooks itself: the others still run",
       {{1, 1}},
       {"a 12 7 4096", "b 12 7 4096", "c 12 7 4096"},
       {"a 2 3", "c 2 3"},
       {}},
      {"a hook unhooks a later one: it is skipped",
       {{0, 2}},
       {"a 12 7 4096", "b 12 7 4096"},
       {"a 2 3", "b 2 3"},
       {}},
      {"a hook unhooks an earlier one and itself",
       {{2, 0}, {2, 2}},
       {"a 12 7 4096", "b 12 7 4096", "c 12 7 4096"},
       {"b 2 3"},
       {}},
      {"a hook hooks a new one: it is called from the next notification on",
       {},
       {"a 12 7 4096", "b 12 7 4096", "c 12 7 4096"},
       {"a 2 3", "b 2 3", "c 2 3", "d 2 3"},
       {{0, 3}}},
      {"a hook unhooks itself and hooks itself again: it is called once, then last",
       {{0, 0}},
       {"a 12 7 4096", "b 12 7 4096", "c 12 7 4096"},
       {"b 2 3", "c 2 3", "a 2 3"},
       {{0, 0}}},
      {"a hook unhooks an earlier one and hooks it again: it is not called again at once",
       {{1, 0}},
       {"a 12 7 4096", "b 12 7 4096", "c 12 7 4096"},
       {"b 2 3", "c 2 3"},
       {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> calls;
    HookState hooks[4] = {{"a", &calls, {}, {}},
                          {"b", &calls, {}, {}},
                          {"c", &calls, {}, {}},
                          {"d", &calls, {}, {}}};
    for (auto [from, to] : c.unhooks) hooks[from].unhook_when_called.push_back(&hooks[to]);
    for (auto [from, to] : c.hooks) hooks[from].hook_when_called.push_back(&hooks[to]);
    // The fourth hook, d, stays out until another hook adds it.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(hook_to_notification_point(HT_DBG, note_call, &hooks[i]));
    kernel_.begin_process(ProcessTarget{"/prog", "", "", {}});
    // The event holds the address before the thread, while the hook receives the thread first.
    kernel_.deliver(DebugEvent{DebugEvent::Kind::breakpoint, 4096, 7, 0});
    EXPECT_EQ(calls, c.first);
    // Cleared in place, since every hook holds a pointer to this vector.
    calls.clear();
    kernel_.deliver(DebugEvent{DebugEvent::Kind::exited, 0, 0, 3});
    EXPECT_EQ(calls, c.second);
    // The hooks live on this iteration's stack, so none may stay registered. Some are already
    // unhooked or never were hooked, and the count of zero shows the next case starts empty.
    for (HookState& h : hooks) unhook_from_notification_point(HT_DBG, note_call, &h);
    EXPECT_EQ(kernel_.hook_count(), 0u);
  }
}

TEST_F(KernelTest, ProcessRequestsTakeEffectWhenThePluginCallReturns) {
  struct Seen {
    // A value no state is expected to have, so the 0 checked below must come from the query.
    int inside = 99;
  } seen;
  kernel_.plugin_call([&] {
    callui(ui_dbg_start_process, "/prog", "", "");
    seen.inside = static_cast<int>(callui(ui_dbg_get_process_state));
    // A nested call does not apply the requests either.
    kernel_.plugin_call([&] { callui(ui_dbg_suspend_process); });
    EXPECT_EQ(kernel_.process_state(), ProcessState::none);
  });
  EXPECT_EQ(seen.inside, 0);
  // Still running although a suspend was asked for: the debugger has only received the request,
  // and no event has reported a stop.
  EXPECT_EQ(kernel_.process_state(), ProcessState::running);
  EXPECT_EQ(debugger_log_, (std::vector<std::string>{"start /prog with 0", "suspend"}));

  // A breakpoint event leaves the process suspended unless a hook continues it.
  kernel_.deliver(DebugEvent{DebugEvent::Kind::breakpoint, 16, 1, 0});
  EXPECT_EQ(kernel_.process_state(), ProcessState::suspended);
  kernel_.plugin_call([] { callui(ui_dbg_continue_process); });
  EXPECT_EQ(kernel_.process_state(), ProcessState::running);
  // A second start while a process exists is ignored.
  kernel_.plugin_call([] { callui(ui_dbg_start_process, "/other", "", ""); });
  // A second start would have added its own line after "resume".
  EXPECT_EQ(debugger_log_.back(), "resume");
  // The trace lists calls as the plug-in makes them, so the ignored start appears here though the
  // debugger never saw it.
  EXPECT_EQ(trace_.str(),
            "start_process \"/prog\" \"\" \"\"\nget_process_state\nsuspend_process\n"
            "continue_process\nstart_process \"/other\" \"\" \"\"\n");
}

TEST_F(KernelTest, RefusedAndDuplicateBreakpoints) {
  // Two different refusals: the kernel turns down 0x30 itself, while 0x40 is turned down by the
  // debugger and so can fail only once a process exists.
  kernel_.refuse_breakpoint_at(0x30);
  debugger_->refused_by_process = 0x40;
  struct Step {
    const char* what;
    int request;
    ea_t ea;
    std::intptr_t answer;
  };
  const std::vector<Step> before_start = {
      {"a new one", ui_dbg_add_bpt, 0x10, 1},
      {"the same again", ui_dbg_add_bpt, 0x10, 0},
      {"where the host refuses", ui_dbg_add_bpt, 0x30, 0},
      {"another", ui_dbg_add_bpt, 0x20, 1},
      {"delete where none is", ui_dbg_del_bpt, 0x50, 0},
  };
  const std::vector<Step> after_start = {
      {"where the process cannot hold one", ui_dbg_add_bpt, 0x40, 0},
      {"a new one in the process", ui_dbg_add_bpt, 0x08, 1},
      {"delete one", ui_dbg_del_bpt, 0x10, 1},
      {"delete it again", ui_dbg_del_bpt, 0x10, 0},
  };
  auto run = [](const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      // The call is variadic, so each argument must already have the type that is read back; a
      // plain 1 would be passed as an int instead of an ea_t.
      std::intptr_t answer = s.request == ui_dbg_add_bpt ? callui(s.request, s.ea, ea_t{1}, 4)
                                                         : callui(s.request, s.ea);
      EXPECT_EQ(answer, s.answer);
    }
  };
  run(before_start);
  EXPECT_TRUE(debugger_log_.empty()) << "no process: nothing is armed";
  ASSERT_TRUE(kernel_.begin_process(ProcessTarget{"/prog", "", "", {}}));
  run(after_start);

  // The two breakpoints set earlier go in with the start. 0x40 is logged as "insert 64" though
  // refused, and the second delete of 0x10 adds nothing.
  EXPECT_EQ(debugger_log_,
            (std::vector<std::string>{"start /prog with 2", "insert 64", "insert 8", "remove 16"}));
  EXPECT_EQ(callui(ui_dbg_get_bpt_qty), 2);
  std::vector<ea_t> listed;
  bpt_t bpt{};
  for (int n = 0; callui(ui_dbg_getn_bpt, n, &bpt) == 1; ++n) listed.push_back(bpt.ea);
  // 0x08 was added last but is listed first, so the index does not follow the order of adding.
  EXPECT_EQ(listed, (std::vector<ea_t>{0x08, 0x20}));
  EXPECT_EQ(callui(ui_dbg_getn_bpt, -1, &bpt), 0);
}

// A message as a plug-in prints one: the format and a pointer to its arguments.
std::intptr_t print(const char* format, ...) {
  va_list va;
  va_start(va, format);
  // The kernel gets the address of the va_list, which must stay open until the call returns.
  std::intptr_t n = callui(ui_msg, format, &va);
  va_end(va);
  return n;
}

TEST_F(KernelTest, MessagesAreFormattedWhole) {
  // The result is the length of the formatted text, newline included: 5 + 1 + 3 + 1 + 2 + 1 + 6 +
  // 1 = 20.
  EXPECT_EQ(print("%s has %d blocks\n", "alpha", 12), 20);
  EXPECT_EQ(print("%s", ""), 0);
  EXPECT_EQ(messages_, "alpha has 12 blocks\n");
}

}  // namespace
}  // namespace brenk
