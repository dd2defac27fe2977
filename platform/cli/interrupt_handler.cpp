#include "cli/interrupt_handler.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "common/interrupt.hpp"

namespace brenk {

namespace {

std::atomic<int> g_first_signal{0};

extern "C" void on_interrupt(int sig) {
  int none = 0;
  g_first_signal.compare_exchange_strong(none, sig);
  if (g_interrupts.fetch_add(1) >= 1) _exit(128 + sig);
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

}  // namespace brenk
