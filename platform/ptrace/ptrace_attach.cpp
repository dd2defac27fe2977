// Attaching to a running process, and letting go of it alive.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/interrupt.hpp"
#include "ptrace/process_threads.hpp"
#include "ptrace/ptrace_debugger.hpp"

namespace brenk {

namespace {

// No PTRACE_O_EXITKILL: the process is not ours to take down with us.
constexpr unsigned attach_options =
    PTRACE_O_TRACEEXEC | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK;

// The most instructions a thread runs to leave a copy: the rest of an emulated
// call or branch.
constexpr int max_steps_out = 16;

}  // namespace

bool PtraceDebugger::attach(int pid, const std::vector<ea_t>& breakpoints, std::string& error) {
  if (pid_ >= 0) {
    error = "a process is being debugged already";
    return false;
  }
  Seizure seizure = seize_every_thread(pid, attach_options);
  if (seizure.threads.empty()) {
    error = seizure.error;
    return false;
  }
  pid_ = pid;
  attached_ = true;
  killed_ = false;
  for (pid_t tid : seizure.threads) threads_[tid].stopped = false;
  if (!seizure.error.empty()) {
    error = seizure.error;
    detach_all();
    pending_.clear();
    return false;
  }
  try {
    // Every thread stops as for a suspension; threads born meanwhile are held too.
    request_suspend();
    for (;;) {
      std::optional<DebugEvent> event = next_event(std::nullopt);
      if (!event || event->kind == DebugEvent::Kind::exited) {
        error = interrupt_count() > 0 ? "interrupted" : "the process ended while being attached";
        pending_.clear();
        return false;
      }
      if (event->kind == DebugEvent::Kind::suspended) break;
    }
    // Any live thread can make the calls that arming needs; the leader may have ended.
    pid_t caller = pid_;
    if (is_zombie(pid_, pid_)) {
      for (const auto& [tid, thread] : threads_) {
        if (tid != pid_ && thread.held) caller = tid;
      }
    }
    arm_new_image(caller, breakpoints);
    resume();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    if (pid_ >= 0) detach_all();
    pending_.clear();
    return false;
  }
}

bool PtraceDebugger::take_pending_traps() {
  // Each round lets a thread take one signal; a few rounds reach any SIGTRAP.
  for (int round = 0; round < 8; ++round) {
    std::vector<pid_t> trapped;
    for (const auto& [tid, thread] : threads_) {
      // Threads in a job-control stop stay there; a step's own trap counts too.
      if (thread.parked && thread.parked->how != Resume::listen &&
          takes_pending_signal(pid_, tid, SIGTRAP)) {
        trapped.push_back(tid);
      }
    }
    if (trapped.empty()) return true;
    for (pid_t tid : trapped) {
      Thread& thread = threads_.at(tid);
      Parked parked = *thread.parked;
      thread.parked.reset();
      thread.stopped = false;
      resume_thread(tid, parked.how, parked.sig);
      // It stops again at once, with the pending signal, before any code of its own runs.
      WaitResult r = wait_for(tid);
      while (r.outcome == WaitResult::Outcome::interrupted) r = wait_for(tid);
      if (r.outcome != WaitResult::Outcome::status) return false;
      if (std::optional<DebugEvent> event = handle(tid, r.status)) pending_.push_back(*event);
      if (pid_ < 0) return false;
    }
  }
  return true;
}

std::vector<int> PtraceDebugger::put_back(pid_t tid, Thread& thread) {
  std::vector<int> held_back = std::move(thread.deferred);
  thread.deferred.clear();
  // A lifted breakpoint's original byte is written back with all the others.
  thread.stepping.reset();
  if (thread.step_from) {
    write_pc(tid, *thread.step_from);
    thread.step_from.reset();
    return held_back;
  }
  if (!out_of_line_) return held_back;
  RemoteAddress pc = read_pc(tid);
  for (int steps = 0; out_of_line_->holds(pc); ++steps) {
    if (std::optional<RemoteAddress> origin = out_of_line_->origin_of(pc)) {
      // A system call of a copy that is to restart steps back by its length:
      // onto the original instruction.
      write_pc(tid, *origin);
      break;
    }
    if (steps == max_steps_out || !step_instruction(tid, held_back)) break;
    pc = read_pc(tid);
  }
  return held_back;
}

void PtraceDebugger::detach_all() {
  // A suspension under way is not reported any more; hits found meanwhile are.
  std::erase_if(pending_,
                [](const DebugEvent& event) { return event.kind == DebugEvent::Kind::suspended; });
  const pid_t pid = pid_;
  bool stopped = false;
  try {
    stopped = stop_other_threads(-1);
  } catch (const std::exception&) {
    // Let go of what can be let go of.
    stopped = pid_ >= 0;
  }
  if (stopped) {
    try {
      stopped = take_pending_traps();
    } catch (const std::exception&) {
      // Let go of what can be let go of.
    }
  }
  if (!stopped && pid_ < 0) return;  // it ended meanwhile; its end is pending

  std::vector<std::pair<pid_t, std::vector<int>>> held_back;
  for (auto& [tid, thread] : threads_) {
    try {
      held_back.emplace_back(tid, put_back(tid, thread));
    } catch (const std::exception&) {
      // Gone: nothing to put back.
    }
  }
  if (breakpoints_) breakpoints_->restore_into(breakpoints_->memory());
  for (auto& [tid, thread] : threads_) {
    // The signal it was about to get, if any, goes with it.
    detach(tid, thread.parked ? thread.parked->sig : 0);
  }
  for (const auto& [tid, signals] : held_back) {
    for (int sig : signals) ::syscall(SYS_tgkill, pid, tid, sig);
  }
  for (const auto& [tid, status] : unclaimed_) {
    // New tasks whose creator's event never came: a thread, or a child.
    if (!is_thread_of(pid, tid) && !shares_memory(pid, tid) && breakpoints_) {
      try {
        breakpoints_->restore_into(ProcessMemory::open(tid));
      } catch (const std::exception&) {
        // Gone already.
      }
    }
    detach(tid);
  }
  forget_process();
  pending_.push_back(DebugEvent{DebugEvent::Kind::exited, 0, 0, 0});
}

}  // namespace brenk
