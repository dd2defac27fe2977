// The plug-in's term entry lets go of every run whose process never exited:
// its hook is taken away and its hit log freed (the sanitizer build reports a
// log left behind). A run that finished is not touched a second time.
#include <gtest/gtest.h>

#include <string>

#include "plugin/plugin.hpp"
#include "test_kernel.hpp"

namespace brenk {
namespace {

using testing::TestKernel;

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

void exit_process(TestKernel& kernel) {
  kernel.kernel().deliver(DebugEvent{DebugEvent::Kind::exited, 0, 0, 0});
}

TEST(PluginTerm, UnhooksAndFreesTheLogsOfRunsThatNeverEnded) {
  enum class Step { hotkey, exit };
  struct Case {
    const char* what;
    void (*prepare)(TestKernel&);
    std::vector<Step> steps;
    std::size_t unhooked_by_term;
  };
  const auto no_change = [](TestKernel&) {};
  const Case cases[] = {
      {"no run", no_change, {}, 0},
      {"the start fails",
       [](TestKernel& k) { k.kernel().set_debugger_factory([] { return nullptr; }); },
       {Step::hotkey},
       1},
      {"the process never exits", no_change, {Step::hotkey}, 1},
      {"the suspension of a running process never arrives",
       [](TestKernel& k) {
         k.kernel().select_debugger(std::make_unique<ScriptedDebugger>());
         k.kernel().set_process_state(ProcessState::running);
       },
       {Step::hotkey},
       1},
      {"two hotkeys, no exit", no_change, {Step::hotkey, Step::hotkey}, 2},
      {"the process exited", no_change, {Step::hotkey, Step::exit}, 0},
      {"a second run after the first ended",
       no_change,
       {Step::hotkey, Step::exit, Step::hotkey},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestKernel kernel;
    kernel.db().add_function(0x100, 0x110, "main");
    testing::add_straight_code(kernel.db(), 0x100, 0x110, 4);
    c.prepare(kernel);
    for (Step step : c.steps) {
      if (step == Step::hotkey)
        kernel.kernel().plugin_call([] { plugin_run(0); });
      else
        exit_process(kernel);
    }
    EXPECT_EQ(kernel.kernel().hook_count(), c.unhooked_by_term);
    kernel.clear();

    plugin_term();

    EXPECT_EQ(kernel.kernel().hook_count(), 0u);
    EXPECT_EQ(count_lines(kernel.trace(), "unhook HT_DBG\n"), c.unhooked_by_term) << kernel.trace();
    EXPECT_EQ(kernel.messages(), "");
    // A second term finds nothing left.
    kernel.clear();
    plugin_term();
    EXPECT_EQ(kernel.trace(), "");
  }
}

}  // namespace
}  // namespace brenk
