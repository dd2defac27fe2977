/*
 * Counts SIGINT and SIGTERM in a shared counter and, from the second one on, decides inside the
 * handler whether to end the process. Ordinary code prepares what the handler needs: the paths to
 * delete, the detach flag and the program's name. No lock guards them, so a setter that rewrites
 * text first withdraws the old value, then writes, then publishes.
 */
#include "cli/interrupt_handler.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "common/interrupt.hpp"

namespace brenk {

namespace {

// Everything the handler reads is set up before it can run, or published
// through an atomic, so it never sees a half-written value; it calls only
// async-signal-safe functions.
struct PathList {
  std::array<std::array<char, PATH_MAX>, 8> paths{};
  std::atomic<int> count{0};

  void assign(const std::vector<std::string>& list) {
    // A signal that lands during the copying finds an empty list and deletes nothing, rather than
    // reading a path half replaced.
    count.store(0);
    int n = 0;
    for (const std::string& p : list) {
      // Skipped rather than cut short, since a shortened path could name another file; the longest
      // that fits has PATH_MAX - 1 characters plus the terminator.
      if (n == static_cast<int>(paths.size()) || p.size() >= PATH_MAX) continue;
      std::memcpy(paths[n].data(), p.c_str(), p.size() + 1);
      ++n;
    }
    count.store(n);
  }
};

PathList g_files, g_folders;
std::atomic<int> g_first_signal{0};
std::atomic<bool> g_protect{false};
std::array<char, 256> g_program{};

void say(const char* a, const char* b = "", const char* c = "") {
  for (const char* text : {a, b, c}) {
    std::size_t n = std::strlen(text);
    while (n > 0) {
      ssize_t w = ::write(STDERR_FILENO, text, n);
      if (w <= 0) return;
      text += w;
      n -= static_cast<std::size_t>(w);
    }
  }
}

[[noreturn]] void quit(int sig) {
  for (int i = 0; i < g_files.count.load(); ++i) ::unlink(g_files.paths[i].data());
  for (int i = 0; i < g_folders.count.load(); ++i) ::rmdir(g_folders.paths[i].data());
  // _exit skips exit handlers and stdio flushing, which a signal handler may not run.
  _exit(128 + sig);
}

extern "C" void on_interrupt(int sig) {
  int none = 0;
  // Succeeds only while the value is 0: SIGINT followed by SIGTERM keeps SIGINT.
  g_first_signal.compare_exchange_strong(none, sig);
  const int before = g_interrupts.fetch_add(1);
  if (before == 0) return;
  if (!g_protect.load()) quit(sig);
  if (before == 1) {
    say("brenk-host: letting go of ", g_program.data(),
        ": wait, or interrupt once more to quit now and leave it with breakpoints that will "
        "kill it\n");
    return;
  }
  say("brenk-host: quit while letting go of ", g_program.data(),
      ": it keeps breakpoints and will die at the next one\n");
  quit(sig);
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked wait must return EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

std::optional<int> first_interrupt_signal() {
  int sig = g_first_signal.load();
  if (sig == 0) return std::nullopt;
  return sig;
}

// The flag drops while the name is rewritten, so the handler prints no mixed name; a long name is
// cut to 255 bytes.
void protect_detach(bool on, const std::string& program) {
  if (on) {
    g_protect.store(false);
    std::size_t n = std::min(program.size(), g_program.size() - 1);
    std::memcpy(g_program.data(), program.data(), n);
    g_program[n] = '\0';
  }
  g_protect.store(on);
}

void remove_on_quit(const std::vector<std::string>& files,
                    const std::vector<std::string>& folders) {
  g_files.assign(files);
  g_folders.assign(folders);
}

}  // namespace brenk
