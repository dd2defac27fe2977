#include "remote_syscall.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "ptrace_ops.hpp"

namespace brenk {

namespace {

constexpr std::uint8_t syscall_instruction[2] = {0x0F, 0x05};

// Puts the thread's code and registers back, however the call ended.
class SavedThread {
 public:
  SavedThread(pid_t tid, const ProcessMemory& memory)
      : tid_(tid), memory_(memory), regs_(read_registers(tid)), pc_{regs_.rip} {
    if (!memory_.read(pc_, code_)) throw std::runtime_error("cannot read the code of the thread");
  }
  ~SavedThread() {
    memory_.write(pc_, code_);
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
  std::uint8_t code_[2];
};

// Single-steps the thread once, holding back the signals that come first.
void step_once(pid_t tid, std::vector<int>& held_signals) {
  for (;;) {
    if (!resume_thread(tid, Resume::single_step)) throw std::runtime_error("the thread is gone");
    WaitResult r = wait_for(tid);
    while (r.outcome == WaitResult::Outcome::interrupted) r = wait_for(tid);
    if (r.outcome != WaitResult::Outcome::status) throw std::runtime_error("lost the thread");
    WaitStatus status = r.status;
    if (status.type() == WaitStatus::Type::exited || status.type() == WaitStatus::Type::killed) {
      throw std::runtime_error("the thread ended in a system call made for it");
    }
    if (status.type() != WaitStatus::Type::signal_stop) continue;
    int sig = status.stop_sig();
    if (sig == SIGTRAP && signal_info(tid).si_code > 0) return;  // the step is done
    held_signals.push_back(sig);
  }
}

}  // namespace

std::int64_t remote_syscall(pid_t tid, const ProcessMemory& memory, long number,
                            const std::array<std::uint64_t, 6>& args) {
  std::vector<int> held_signals;
  std::int64_t result;
  {
    SavedThread saved(tid, memory);
    if (!memory.write(saved.pc(), syscall_instruction)) {
      throw std::runtime_error("cannot write code into the thread");
    }
    user_regs_struct regs = saved.regs();
    regs.rax = static_cast<std::uint64_t>(number);
    regs.rdi = args[0];
    regs.rsi = args[1];
    regs.rdx = args[2];
    regs.r10 = args[3];
    regs.r8 = args[4];
    regs.r9 = args[5];
    // Not inside a system call: nothing for the kernel to restart on the way out.
    regs.orig_rax = static_cast<std::uint64_t>(-1);
    regs.rip = saved.pc().value;
    const RemoteAddress after = saved.pc() + sizeof syscall_instruction;

    // A thread stopped inside a system call (at an exec event) finishes that call
    // first, and its step may end there, before our instruction ran, with the
    // registers overwritten: then it is set up again.
    for (int attempt = 0;; ++attempt) {
      if (attempt == 3) throw std::runtime_error("the thread does not run the system call");
      write_registers(tid, regs);
      step_once(tid, held_signals);
      if (read_pc(tid) == after) break;
    }
    result = static_cast<std::int64_t>(read_registers(tid).rax);
  }
  for (int sig : held_signals) ::syscall(SYS_tkill, tid, sig);
  return result;
}

}  // namespace brenk
