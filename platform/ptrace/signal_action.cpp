#include "ptrace/signal_action.hpp"

#include <sys/syscall.h>

#include <array>
#include <cstring>

#include "ptrace/ptrace_ops.hpp"
#include "ptrace/remote_syscall.hpp"

namespace brenk {

namespace {

// The System V ABI lets a function use 128 bytes below the stack pointer.
constexpr std::uint64_t red_zone = 128;
constexpr std::uint64_t kernel_sigset_size = 8;

using ActionBytes = std::array<std::uint8_t, 4 * sizeof(std::uint64_t)>;

// Room for one action on the thread's stack, clear of its red zone.
RemoteAddress stack_buffer(pid_t tid) {
  std::uint64_t sp = read_registers(tid).rsp;
  return RemoteAddress{(sp - red_zone - sizeof(ActionBytes)) & ~std::uint64_t{15}};
}

}  // namespace

std::optional<SignalAction> read_signal_action(pid_t tid, const ProcessMemory& memory, int sig,
                                               std::optional<RemoteAddress> site) {
  RemoteAddress buffer = stack_buffer(tid);
  std::int64_t result = remote_syscall(
      tid, memory, SYS_rt_sigaction,
      {static_cast<std::uint64_t>(sig), 0, buffer.value, kernel_sigset_size, 0, 0}, site);
  ActionBytes bytes{};
  if (result != 0 || !memory.read(buffer, bytes)) return std::nullopt;
  SignalAction action;
  std::memcpy(&action.handler, bytes.data(), 8);
  std::memcpy(&action.flags, bytes.data() + 8, 8);
  std::memcpy(&action.restorer, bytes.data() + 16, 8);
  std::memcpy(&action.mask, bytes.data() + 24, 8);
  return action;
}

bool write_signal_action(pid_t tid, const ProcessMemory& memory, int sig,
                         const SignalAction& action, std::optional<RemoteAddress> site) {
  RemoteAddress buffer = stack_buffer(tid);
  ActionBytes bytes{};
  std::memcpy(bytes.data(), &action.handler, 8);
  std::memcpy(bytes.data() + 8, &action.flags, 8);
  std::memcpy(bytes.data() + 16, &action.restorer, 8);
  std::memcpy(bytes.data() + 24, &action.mask, 8);
  if (!memory.write(buffer, bytes)) return false;
  return remote_syscall(
             tid, memory, SYS_rt_sigaction,
             {static_cast<std::uint64_t>(sig), buffer.value, 0, kernel_sigset_size, 0, 0},
             site) == 0;
}

}  // namespace brenk
