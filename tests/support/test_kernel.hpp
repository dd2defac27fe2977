// A kernel with an in-memory database for tests of the plug-in's parts: it is
// the current kernel while the object lives, and it records the messages and
// the request trace.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "kernel/kernel.hpp"
#include "kernel/kernel_exports.hpp"
#include "scenario/scripted_debugger.hpp"

namespace brenk::testing {

class TestKernel {
 public:
  explicit TestKernel(Database db = {}) : kernel_(std::make_unique<Kernel>(std::move(db))) {
    kernel_->set_message_sink([this](std::string_view text) { messages_ += text; });
    kernel_->set_trace(&trace_);
    kernel_->set_clock([this] { return now; });
    kernel_->set_debugger_factory([] { return std::make_unique<ScriptedDebugger>(); });
    set_current_kernel(kernel_.get());
  }
  ~TestKernel() { set_current_kernel(nullptr); }
  TestKernel(const TestKernel&) = delete;
  TestKernel& operator=(const TestKernel&) = delete;

  Kernel& kernel() { return *kernel_; }
  Database& db() { return kernel_->database(); }
  // Everything printed in the message window so far.
  const std::string& messages() const { return messages_; }
  // One line per request so far.
  std::string trace() const { return trace_.str(); }
  void clear() {
    messages_.clear();
    trace_.str({});
  }

  host_timeb now{};  // the wall clock the plug-in reads

 private:
  std::unique_ptr<Kernel> kernel_;
  std::string messages_;
  std::ostringstream trace_;
};

// Adds code heads of `size` bytes from `start` up to `end`, each flowing into
// the next (a fall-through reference per pair).
inline void add_straight_code(Database& db, ea_t start, ea_t end, std::uint32_t size = 1) {
  for (ea_t ea = start; ea < end; ea += size) {
    db.add_head(ea, size, true);
    if (ea + size < end) db.add_cref(ea, ea + size);
  }
}

}  // namespace brenk::testing
