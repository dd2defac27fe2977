#include "ptrace/signal_action.hpp"

#include <sys/syscall.h>

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "ptrace/ptrace_ops.hpp"
#include "ptrace/remote_syscall.hpp"

namespace brenk {

namespace {

// The System V ABI lets a function use 128 bytes below the stack pointer
// (kept clear in a 32-bit thread too).
constexpr std::uint64_t red_zone = 128;
constexpr std::uint64_t kernel_sigset_size = 8;
// rt_sigaction's number for a 32-bit (i386) thread.
constexpr long i386_rt_sigaction = 174;

// The kernel's layout of an action: four 64-bit fields, or, for a 32-bit
// thread, a 32-bit handler, flags and restorer, then the 64-bit mask.
struct ActionLayout {
  long number;
  std::size_t word;  // handler, flags, restorer
  std::size_t size;
};

ActionLayout layout_of(pid_t tid) {
  return is_32_bit(read_registers(tid)) ? ActionLayout{i386_rt_sigaction, 4, 3 * 4 + 8}
                                        : ActionLayout{SYS_rt_sigaction, 8, 4 * 8};
}

using ActionBytes = std::array<std::uint8_t, 4 * sizeof(std::uint64_t)>;

// Room for one action on the thread's stack, clear of its red zone.
RemoteAddress stack_buffer(pid_t tid) {
  std::uint64_t sp = read_registers(tid).rsp;
  return RemoteAddress{(sp - red_zone - sizeof(ActionBytes)) & ~std::uint64_t{15}};
}

// The kernel's bytes of an action, whose handler, flags and restorer are
// `word` bytes each, followed by the mask.
SignalAction decode_signal_action(std::span<const std::uint8_t> bytes, std::size_t word) {
  SignalAction action;
  std::uint64_t* fields[] = {&action.handler, &action.flags, &action.restorer};
  for (std::size_t i = 0; i < 3; ++i) std::memcpy(fields[i], bytes.data() + i * word, word);
  std::memcpy(&action.mask, bytes.data() + 3 * word, 8);
  return action;
}

std::vector<std::uint8_t> encode_signal_action(const SignalAction& action, std::size_t word) {
  std::vector<std::uint8_t> bytes(3 * word + 8);
  const std::uint64_t fields[] = {action.handler, action.flags, action.restorer};
  for (std::size_t i = 0; i < 3; ++i) std::memcpy(bytes.data() + i * word, &fields[i], word);
  std::memcpy(bytes.data() + 3 * word, &action.mask, 8);
  return bytes;
}

}  // namespace

std::optional<SignalAction> read_signal_action(pid_t tid, const ProcessMemory& memory, int sig,
                                               std::optional<RemoteAddress> site) {
  const ActionLayout layout = layout_of(tid);
  RemoteAddress buffer = stack_buffer(tid);
  std::int64_t result = remote_syscall(
      tid, memory, layout.number,
      {static_cast<std::uint64_t>(sig), 0, buffer.value, kernel_sigset_size, 0, 0}, site);
  ActionBytes bytes{};
  std::span<std::uint8_t> used = std::span(bytes).first(layout.size);
  if (result != 0 || !memory.read(buffer, used)) return std::nullopt;
  return decode_signal_action(used, layout.word);
}

bool write_signal_action(pid_t tid, const ProcessMemory& memory, int sig,
                         const SignalAction& action, std::optional<RemoteAddress> site) {
  const ActionLayout layout = layout_of(tid);
  RemoteAddress buffer = stack_buffer(tid);
  if (!memory.write(buffer, encode_signal_action(action, layout.word))) return false;
  return remote_syscall(
             tid, memory, layout.number,
             {static_cast<std::uint64_t>(sig), buffer.value, 0, kernel_sigset_size, 0, 0},
             site) == 0;
}

}  // namespace brenk
