// The progress line on standard error: while the host loads a program, arms
// its breakpoints or writes the report, one line that says what it does, how
// far it is and for how long, redrawn in place and cleared when done. Shown
// only when a phase lasts more than a second and standard error is a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brenk {

class ProgressLine {
 public:
  // Draws nothing unless `enabled`; see should_show.
  explicit ProgressLine(bool enabled);
  // Clears the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Whether a progress line belongs on standard error: it is a terminal and
  // the user did not ask for quiet.
  static bool should_show(bool quiet);

  // Starts a phase, described by `what` ("loading gdb"); the count is reset.
  // `unit` names what the count counts ("breakpoints"), empty for no count.
  void begin(std::string what, std::string unit = {});
  // How far the phase is; any thread may call it.
  void set_count(std::uint64_t count) { count_.store(count, std::memory_order_relaxed); }
  // Ends the phase and clears the line.
  void end();
  // Writes a line of the host's own to standard error, clearing the progress
  // line first (it is drawn again at the next redraw).
  void write_message(std::string_view text);

  // The line for a phase: "arming breakpoints: 12,345 breakpoints (3 s)".
  static std::string text(const std::string& what, const std::string& unit, std::uint64_t count,
                          std::chrono::steady_clock::duration elapsed);

 private:
  void draw_loop();
  void clear_locked();
  void draw_locked();

  const bool enabled_;
  const std::chrono::milliseconds show_after_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool active_ = false;
  bool shown_ = false;
  std::string what_, unit_;
  std::chrono::steady_clock::time_point began_;
  std::atomic<std::uint64_t> count_{0};
  std::thread drawer_;
};

}  // namespace brenk
