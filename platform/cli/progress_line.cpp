/*
 * A background thread redraws one status line on standard error about every 100 ms while a phase
 * is active; callers only change the phase or its count. One mutex guards the phase, the flags and
 * the terminal line itself, so redraws and messages do not mix, while the count is atomic and
 * needs no lock. A phase runs from begin to end, but begin may also follow begin directly, since
 * it clears the old line first.
 */
#include "cli/progress_line.hpp"

#include <unistd.h>

#include <cstdlib>

namespace brenk {

namespace {

// How long a phase lasts before the line shows; BRENK_PROGRESS_AFTER_MS
// changes it (tests set it to 0).
std::chrono::milliseconds show_after() {
  const char* text = std::getenv("BRENK_PROGRESS_AFTER_MS");
  return std::chrono::milliseconds(text ? std::atol(text) : 1000);
}
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// 1234567 -> "1,234,567"
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in 1234567 at i = 1 (six left) and i = 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void write_all(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ProgressLine::ProgressLine(bool enabled) : enabled_(enabled), show_after_(show_after()) {
  if (enabled_) drawer_ = std::thread([this] { draw_loop(); });
}

ProgressLine::~ProgressLine() {
  if (!enabled_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    clear_locked();
  }
  // The lock is released by now: draw_loop must take it to see stopping_ and leave, so joining
  // while holding it would deadlock.
  wake_.notify_all();
  drawer_.join();
}

bool ProgressLine::should_show(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

void ProgressLine::begin(std::string what, std::string unit) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  clear_locked();
  what_ = std::move(what);
  unit_ = std::move(unit);
  count_.store(0, std::memory_order_relaxed);
  began_ = std::chrono::steady_clock::now();
  active_ = true;
  // With a delay of 0 the line is drawn at once, so even a phase shorter than one redraw interval
  // shows.
  if (show_after_.count() == 0) draw_locked();
}

void ProgressLine::end() {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  active_ = false;
  clear_locked();
}

void ProgressLine::write_message(std::string_view text) {
  if (!enabled_) {
    write_all(text);
    return;
  }
  std::lock_guard lock(mutex_);
  clear_locked();
  write_all(text);
}

std::string ProgressLine::text(const std::string& what, const std::string& unit,
                               std::uint64_t count, std::chrono::steady_clock::duration elapsed) {
  std::string line = "brenk-host: " + what;
  if (!unit.empty()) line += ": " + grouped(count) + " " + unit;
  line += " (" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) +
          " s)";
  return line;
}

void ProgressLine::clear_locked() {
  if (!shown_) return;
  write_all("\r\033[K");
  shown_ = false;
}

void ProgressLine::draw_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kRedrawEvery);
    // Continuing goes back to the loop condition, which ends the thread when stopping_ is set.
    if (stopping_ || !active_) continue;
    if (std::chrono::steady_clock::now() - began_ < show_after_) continue;
    draw_locked();
  }
}

void ProgressLine::draw_locked() {
  const auto elapsed = std::chrono::steady_clock::now() - began_;
  write_all("\r\033[K" + text(what_, unit_, count_.load(std::memory_order_relaxed), elapsed));
  shown_ = true;
}

}  // namespace brenk
