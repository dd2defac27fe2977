// Running one system call inside a traced process, as if it had made it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

#include "ptrace/process_memory.hpp"
#include "ptrace/remote_address.hpp"

namespace brenk {

// Where the debugger may make a system call in the process now.
struct RemoteCallSite {
  const ProcessMemory* memory;
  std::optional<RemoteAddress> at;  // a syscall instruction of ours; empty: the thread's own pc
};

// Makes the stopped thread `tid` run system call `number` with `args`, then
// puts its registers (and code) back as they were. In a 32-bit (i386) thread
// the call is made as such a thread makes it (int 0x80, its own call numbers
// and argument registers). The thread must be in a ptrace stop with no other
// stop of it waiting to be reaped. The call runs at `site`, where a syscall
// instruction of the thread's kind stands, or else at the thread's own pc,
// with that instruction written there meanwhile: that needs every other thread
// of the process stopped. Signals that come in meanwhile are sent again
// afterwards; a signal the stop was about to deliver is dropped. Answers the
// call's result (a negative errno when it failed). Throws std::runtime_error
// when the thread does not come back from the call.
std::int64_t remote_syscall(pid_t tid, const ProcessMemory& memory, long number,
                            const std::array<std::uint64_t, 6>& args,
                            std::optional<RemoteAddress> site = std::nullopt);

// Maps `size` bytes at exactly `at` in the process (mmap with `prot`,
// `flags` and `fd`, never over an existing mapping), by remote_syscall at
// `site`. False when the place is taken; a kernel that took the address as a
// mere hint has the place given back.
bool remote_map_at(pid_t tid, const ProcessMemory& memory, std::uint64_t at, std::uint64_t size,
                   int prot, int flags, int fd, std::optional<RemoteAddress> site = std::nullopt);

}  // namespace brenk
