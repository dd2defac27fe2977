// Ctrl-C and SIGTERM on the host. The host's signal handler counts them; a
// debugger that blocks in a wait checks the count when the wait is interrupted.
#pragma once

#include <atomic>

namespace brenk {

// How many interrupts (SIGINT, SIGTERM) the host has received.
inline std::atomic<int> g_interrupts{0};

inline int interrupt_count() { return g_interrupts.load(std::memory_order_relaxed); }

}  // namespace brenk
