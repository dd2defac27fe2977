#include "ptrace/remote_syscall.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "ptrace/ptrace_ops.hpp"

namespace brenk {

namespace {

// Both two bytes long: syscall, and the i386 int 0x80.
constexpr std::uint8_t syscall_instruction[2] = {0x0F, 0x05};
constexpr std::uint8_t int80_instruction[2] = {0xCD, 0x80};

// Puts the thread's registers (and the code at its pc, when the call was made
// there) back, however the call ended.
class SavedThread {
 public:
  SavedThread(pid_t tid, const ProcessMemory& memory, bool keep_code)
      : tid_(tid),
        memory_(memory),
        regs_(read_registers(tid)),
        pc_{regs_.rip},
        keep_code_(keep_code) {
    if (keep_code_ && !memory_.read(pc_, code_)) {
      throw std::runtime_error("cannot read the code of the thread");
    }
  }
  ~SavedThread() {
    if (keep_code_) memory_.write(pc_, code_);
    try {
      write_registers(tid_, regs_);
    } catch (const std::exception&) {
      // The thread is gone; so is the need for its registers.
    }
  }
  SavedThread(const SavedThread&) = delete;
  SavedThread& operator=(const SavedThread&) = delete;

  const user_regs_struct& regs() const { return regs_; }
  RemoteAddress pc() const { return pc_; }

 private:
  pid_t tid_;
  const ProcessMemory& memory_;
  user_regs_struct regs_;
  RemoteAddress pc_;
  bool keep_code_;
  std::uint8_t code_[2] = {};
};

}  // namespace

std::int64_t remote_syscall(pid_t tid, const ProcessMemory& memory, long number,
                            const std::array<std::uint64_t, 6>& args,
                            std::optional<RemoteAddress> site) {
  std::vector<int> held_signals;
  std::int64_t result;
  {
    SavedThread saved(tid, memory, !site);
    const bool narrow = is_32_bit(saved.regs());
    const RemoteAddress at = site.value_or(saved.pc());
    if (!site && !memory.write(at, narrow ? int80_instruction : syscall_instruction)) {
      throw std::runtime_error("cannot write code into the thread");
    }
    user_regs_struct regs = saved.regs();
    regs.rax = static_cast<std::uint64_t>(number);
    if (narrow) {
      // ebx, ecx, edx, esi, edi, ebp: the i386 argument registers.
      regs.rbx = args[0];
      regs.rcx = args[1];
      regs.rdx = args[2];
      regs.rsi = args[3];
      regs.rdi = args[4];
      regs.rbp = args[5];
    } else {
      regs.rdi = args[0];
      regs.rsi = args[1];
      regs.rdx = args[2];
      regs.r10 = args[3];
      regs.r8 = args[4];
      regs.r9 = args[5];
    }
    // Not inside a system call: nothing for the kernel to restart on the way out.
    regs.orig_rax = static_cast<std::uint64_t>(-1);
    regs.rip = at.value;
    const RemoteAddress after = at + sizeof syscall_instruction;

    // A thread stopped inside a system call (at an exec event) finishes that call
    // first, and its step may end there, before our instruction ran, with the
    // registers overwritten: then it is set up again.
    for (int attempt = 0;; ++attempt) {
      if (attempt == 3) throw std::runtime_error("the thread does not run the system call");
      write_registers(tid, regs);
      switch (step_instruction(tid, held_signals)) {
        case StepOutcome::stepped:
          break;
        case StepOutcome::faulted:
          // Our instruction may not run there (a page that may not be
          // executed): the fault is ours, not the program's.
          throw std::runtime_error("the thread cannot make a system call where it stands");
        case StepOutcome::ended:
          throw std::runtime_error("the thread ended in a system call made for it");
      }
      if (read_pc(tid) == after) break;
    }
    const std::uint64_t rax = read_registers(tid).rax;
    // eax of a 32-bit thread: a negative errno is negative in 32 bits.
    result = narrow ? static_cast<std::int32_t>(rax) : static_cast<std::int64_t>(rax);
  }
  for (int sig : held_signals) ::syscall(SYS_tkill, tid, sig);
  return result;
}

bool remote_map_at(pid_t tid, const ProcessMemory& memory, std::uint64_t at, std::uint64_t size,
                   int prot, int flags, int fd, std::optional<RemoteAddress> site) {
  std::int64_t result = remote_syscall(
      tid, memory, SYS_mmap,
      {at, size, static_cast<std::uint64_t>(prot),
       static_cast<std::uint64_t>(flags | MAP_FIXED_NOREPLACE), static_cast<std::uint64_t>(fd), 0},
      site);
  if (result > 0 && static_cast<std::uint64_t>(result) == at) return true;
  if (result > 0) {
    remote_syscall(tid, memory, SYS_munmap, {static_cast<std::uint64_t>(result), size, 0, 0, 0, 0},
                   site);
  }
  return false;
}

}  // namespace brenk
