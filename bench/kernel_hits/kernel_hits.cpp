// Recorded breakpoint hits delivered to the plug-in per second.
//
// A database of 200 functions of 10 blocks each (2,000 block starts), the
// plug-in library brenk.so loaded and run as brenk-host runs it in real mode
// (no trace), and a debugger that reports a recorded hit whenever the kernel
// waits for an event: the block starts in turn, four threads in turn, each
// hit recorded 1 microsecond after the one before. The loop is brenk-host's
// own serve loop: pump one event, resume when no hook did, then deliver the
// hits found ready meanwhile. Every hit goes through the whole per-hit path:
// the dbg_bpt notification, the plug-in's handler reading the clock and
// asking continue_process, and the continue. Two runs: each hit waited for
// on its own (0), and in batches of 4096 as the Linux debugger finds them in
// the ring (4095 ready after each wait). Items per second are hits per second.
//
//   kernel_hits [BENCHMARK FLAGS]
// With the environment variable BRENK_PLUGIN another plug-in library is loaded.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/huge_page_heap.hpp"
#include "kernel/debugger.hpp"
#include "kernel/kernel.hpp"
#include "kernel/kernel_exports.hpp"
#include "kernel/plugin_loader.hpp"

namespace {

using brenk::DebugEvent;

constexpr std::uint32_t kFunctions = 200;
constexpr std::uint32_t kBlocksPerFunction = 10;
constexpr std::uint32_t kHeadSize = 4;
constexpr ea_t kFirstFunction = 0x400000;
constexpr ea_t kFunctionStride = 0x40;
constexpr thid_t kFirstThread = 4242;
constexpr std::uint32_t kThreads = 4;
constexpr std::int64_t kFirstRecorded = 1'797'329'702'000'000'000;  // 2026-12-15 10:15:02 UTC
constexpr std::int64_t kRecordedStep = 1'000;                        // 1 microsecond

// Functions whose blocks are each a head of their own: every head flows into
// the next and jumps back to the function's start.
brenk::Database make_database() {
  brenk::Database db;
  db.root_filename = "synthetic";
  db.input_file_path = "/bench/synthetic";
  for (std::uint32_t f = 0; f < kFunctions; ++f) {
    const ea_t start = kFirstFunction + f * kFunctionStride;
    for (std::uint32_t k = 0; k < kBlocksPerFunction; ++k)
      db.add_head(start + k * kHeadSize, kHeadSize, true);
    db.add_function(start, start + kBlocksPerFunction * kHeadSize, "function_" + std::to_string(f));
    for (std::uint32_t k = 0; k < kBlocksPerFunction; ++k) {
      const ea_t head = start + k * kHeadSize;
      if (k + 1 < kBlocksPerFunction) db.add_cref(head, head + kHeadSize);
      db.add_cref(head, start);
    }
  }
  return db;
}

// A debugger whose process reports a recorded hit on every wait, over the
// breakpoints armed at its start, and never ends. With a batch, each wait
// also finds that many hits more ready, as the Linux debugger finds the
// hits of the ring.
class RecordedHitsDebugger : public brenk::Debugger {
 public:
  explicit RecordedHitsDebugger(std::size_t batch) : batch_(batch) {}
  const char* name() const override { return "recorded hits"; }
  bool start(const std::string&, const std::string&, const std::string&,
             const std::vector<ea_t>& breakpoints, std::string& error) override {
    armed_ = breakpoints;
    if (armed_.empty()) error = "no breakpoints were armed";
    return !armed_.empty();
  }
  bool insert_breakpoint(ea_t) override { return true; }
  void remove_breakpoint(ea_t) override {}
  void request_suspend() override {}
  void resume() override { ++resumes_; }
  std::optional<DebugEvent> wait_event() override {
    ready_.clear();
    for (std::size_t i = 0; i < batch_; ++i) ready_.push_back(next_hit());
    return next_hit();
  }
  std::span<const DebugEvent> take_ready_hits() override {
    handed_.swap(ready_);
    ready_.clear();
    taken_ += handed_.size();
    return handed_;
  }

  std::uint64_t hits() const { return hits_; }
  // Hits continued: by resume(), or taken as ready (those stopped nobody).
  std::uint64_t continued() const { return resumes_ + taken_; }

 private:
  DebugEvent next_hit() {
    DebugEvent event{DebugEvent::Kind::breakpoint};
    event.address = armed_[next_block_];
    event.thread = kFirstThread + static_cast<thid_t>(hits_ % kThreads);
    event.recorded_ns = kFirstRecorded + static_cast<std::int64_t>(hits_) * kRecordedStep;
    if (++next_block_ == armed_.size()) next_block_ = 0;
    ++hits_;
    return event;
  }
  std::size_t batch_;
  std::vector<DebugEvent> ready_;   // found by the last wait
  std::vector<DebugEvent> handed_;  // answered by take_ready_hits
  std::uint64_t taken_ = 0;
  std::vector<ea_t> armed_;
  std::size_t next_block_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t resumes_ = 0;
};

std::string plugin_path() {
  const char* path = std::getenv("BRENK_PLUGIN");
  return path && *path ? path : BRENK_PLUGIN;
}

void BM_RecordedHits(benchmark::State& state) {
  brenk::Kernel kernel(make_database());
  // As brenk-host sets it up in real mode, less the progress line.
  std::size_t breakpoints = 0;
  bool exited = false;
  kernel.set_message_sink([](std::string_view) {});
  kernel.set_breakpoint_listener([&breakpoints](std::size_t count) { breakpoints = count; });
  kernel.set_event_listener([&exited](const DebugEvent& event) {
    if (event.kind == DebugEvent::Kind::exited) exited = true;
  });
  auto owned = std::make_unique<RecordedHitsDebugger>(static_cast<std::size_t>(state.range(0)));
  RecordedHitsDebugger& debugger = *owned;
  kernel.select_debugger(std::move(owned));
  brenk::set_current_kernel(&kernel);
  {
    std::unique_ptr<brenk::LoadedPlugin> plugin = brenk::load_plugin(plugin_path());
    if (!plugin) {
      state.SkipWithError("the plug-in asked to be unloaded");
    } else {
      kernel.plugin_call([&plugin] { plugin->descriptor().run(0); });
      if (kernel.process_state() != brenk::ProcessState::running) {
        state.SkipWithError(("the plug-in did not start the process: " + kernel.start_error()).c_str());
      } else {
        for (auto _ : state) {
          kernel.pump_one_event();
          if (kernel.process_state() == brenk::ProcessState::suspended) kernel.user_resume();
          kernel.deliver_ready_hits();
        }
        if (debugger.continued() != debugger.hits() || exited)
          state.SkipWithError("the plug-in did not continue every hit");
      }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(debugger.hits()));
    state.counters["breakpoints"] = static_cast<double>(breakpoints);
  }  // term and unload the plug-in while the kernel still answers
  brenk::set_current_kernel(nullptr);
}
// 0: every hit waited for on its own; 4095: the rest of each batch of 4096
// taken as ready (brenk-host's serve loop).
BENCHMARK(BM_RecordedHits)->Arg(0)->Arg(4095)->Unit(benchmark::kNanosecond);

}  // namespace

// As brenk-host starts: with huge pages for the heap, where the hit log grows.
int main(int argc, char** argv) {
  brenk::restart_with_huge_page_heap(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
