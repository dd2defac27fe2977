// The debugger of a replay: the session of a run file played again. It
// answers the kernel's requests as the live debugger did and reports the
// recorded events in their order; the clock of the replay (clock()) answers
// the plug-in what the live clock answered, read after the same events. A
// plug-in that asks the clock more often than it did live gets the last
// answer again; answers it no longer asks for are passed over.
#pragma once

#include <string>

#include "kernel/debugger.hpp"
#include "run/run_file_reader.hpp"

namespace brenk {

class ReplayDebugger : public Debugger {
 public:
  // Plays `reader`'s session (past its database), which must outlive this.
  explicit ReplayDebugger(RunFileReader& reader) : reader_(reader) {}

  const char* name() const override { return reader_.program().debugger.c_str(); }
  bool start(const std::string&, const std::string&, const std::string&,
             const std::vector<ea_t>&, std::string&) override {
    return true;
  }
  bool attach(int, const std::vector<ea_t>&, std::string&) override { return true; }
  bool insert_breakpoint(ea_t) override { return true; }
  void remove_breakpoint(ea_t) override {}
  void request_suspend() override {}
  void resume() override {}
  std::optional<DebugEvent> wait_event() override;

  // The clock's next answer.
  host_timeb clock();

 private:
  RunFileReader& reader_;
  host_timeb last_clock_{};
};

}  // namespace brenk
