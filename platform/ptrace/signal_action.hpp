// A signal's action as the kernel keeps it for a process, read and set from
// inside a traced process, 64-bit or 32-bit. The debugger needs it where its
// own traps undo the program's SIGTRAP handler.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "ptrace/process_memory.hpp"
#include "ptrace/remote_address.hpp"

namespace brenk {

struct SignalAction {
  std::uint64_t handler = 0;  // 0: SIG_DFL, 1: SIG_IGN, else the handler's address
  std::uint64_t flags = 0;
  std::uint64_t restorer = 0;
  std::uint64_t mask = 0;

  bool has_handler() const { return handler > 1; }
  friend bool operator==(const SignalAction&, const SignalAction&) = default;
};

// The action of `sig` in the process of the stopped thread `tid`, by a
// rt_sigaction call the thread makes at `site` (see remote_syscall); the
// thread's stack below its red zone holds the answer meanwhile. nullopt when
// the call failed. Throws std::runtime_error as remote_syscall does.
std::optional<SignalAction> read_signal_action(pid_t tid, const ProcessMemory& memory, int sig,
                                               std::optional<RemoteAddress> site);

// Sets the action of `sig` so. False when the call failed.
bool write_signal_action(pid_t tid, const ProcessMemory& memory, int sig,
                         const SignalAction& action, std::optional<RemoteAddress> site);

}  // namespace brenk
