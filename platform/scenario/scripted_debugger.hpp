// The debugger of scripted mode: the scenario's script plays the program, so
// this debugger only acknowledges requests and reports a suspension at once.
#pragma once

#include <deque>

#include "kernel/debugger.hpp"

namespace brenk {

class ScriptedDebugger : public Debugger {
 public:
  const char* name() const override { return "scripted"; }
  bool start(const std::string& path, const std::string& args, const std::string& dir,
             const std::vector<ea_t>& breakpoints, std::string& error) override;
  bool insert_breakpoint(ea_t) override { return true; }
  void remove_breakpoint(ea_t) override {}
  void request_suspend() override;
  void resume() override {}
  std::optional<DebugEvent> wait_event() override;

 private:
  std::deque<DebugEvent> events_;
};

}  // namespace brenk
