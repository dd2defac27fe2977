// The ptrace and waitpid calls the Linux debugger makes, in three layers: a thin
// call that answers -1 and errno, a checked call that throws std::system_error
// naming the request, and typed helpers over those.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <vector>

#include "ptrace/remote_address.hpp"
#include "ptrace/wait_status.hpp"

namespace brenk {

// Thin: the system call as it is; -1 with errno on failure.
long ptrace_call(__ptrace_request request, pid_t tid, void* addr, void* data) noexcept;
// Checked: throws std::system_error on failure.
long ptrace_checked(__ptrace_request request, pid_t tid, void* addr, void* data);

// How a stopped thread is let go.
enum class Resume {
  cont,         // run until the next stop
  single_step,  // run one instruction
  listen,       // stay in the job-control stop, but report the next change of it
};

// Attaches to `tid` with PTRACE_SEIZE and the PTRACE_O_* `options`.
void seize(pid_t tid, unsigned options);
// Lets a stopped thread go, delivering `sig` (0: none). False when the thread
// is gone (its end is still reported by waitpid).
bool resume_thread(pid_t tid, Resume how, int sig = 0);
// PTRACE_INTERRUPT. False when the thread is gone.
bool interrupt(pid_t tid);
// PTRACE_DETACH, delivering `sig`. False when the thread is gone.
bool detach(pid_t tid, int sig = 0);
// PTRACE_SEIZE as a thin call: 0, or the errno of the failure.
int try_seize(pid_t tid, unsigned options) noexcept;

siginfo_t signal_info(pid_t tid);
// PTRACE_SETSIGINFO: the signal information a signal-delivery stop passes on.
void set_signal_info(pid_t tid, const siginfo_t& info);
// PTRACE_GETEVENTMSG: the new task of a clone/fork/vfork event.
unsigned long event_message(pid_t tid);

// The program counter (rip, or eip of a 32-bit thread) and the code segment.
RemoteAddress read_pc(pid_t tid);
void write_pc(pid_t tid, RemoteAddress pc);
std::uint64_t read_cs(pid_t tid);
// The user code segment selector of a 32-bit process on x86-64.
inline constexpr std::uint64_t compat_user_cs = 0x23;
// The code segment of a 32-bit (i386) thread.
inline bool is_32_bit(const user_regs_struct& regs) { return regs.cs == compat_user_cs; }
// All general-purpose registers.
user_regs_struct read_registers(pid_t tid);
void write_registers(pid_t tid, const user_regs_struct& regs);

struct WaitResult {
  enum class Outcome { status, interrupted, no_children, none_ready };
  Outcome outcome;
  pid_t tid = -1;
  WaitStatus status{0};
};

enum class StepOutcome {
  stepped,  // the instruction ran
  faulted,  // the instruction cannot run: it faults (a page it may not execute, ...)
  ended,    // the thread ended instead (its end is consumed)
};

// Single-steps the stopped thread `tid` by one instruction and waits for it.
// Signals that arrive first are collected in `held_signals`, not delivered;
// other stops in between (an interrupt) are stepped on. A fault of the
// instruction itself ends the step (stepping again would fault again, for
// ever): the thread stays before the instruction, the fault not delivered.
StepOutcome step_instruction(pid_t tid, std::vector<int>& held_signals);

// waitpid(tid, __WALL): -1 waits for any thread or child. Throws on errors
// other than EINTR (`interrupted`) and ECHILD (`no_children`); with WNOHANG and
// nothing to report, `none_ready`.
WaitResult wait_for(pid_t tid, int flags = 0);

}  // namespace brenk
