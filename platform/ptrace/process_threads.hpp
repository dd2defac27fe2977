// The threads of a process as /proc lists them, and taking them all under
// ptrace when the debugger attaches to a running process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brenk {

// The thread ids in /proc/PID/task; empty when the process is gone.
std::vector<pid_t> list_threads(pid_t pid);

// The thread has ended and waits to be collected: it will not stop any more.
bool is_zombie(pid_t pid, pid_t tid);

// Signal `sig` is pending for the thread `tid` (sent to it, not to its
// process) and not blocked: the thread takes it as soon as it runs.
bool takes_pending_signal(pid_t tid, int sig);

// The task `tid` exists: running, stopped, or ended and not reaped yet.
bool task_exists(pid_t tid);

// `tid` is a thread of process `pid`.
bool is_thread_of(pid_t pid, pid_t tid);

// Two processes share their memory (a vfork child, a CLONE_VM clone). When the
// kernel cannot tell, they are taken to share it: their memory is then left alone.
bool shares_memory(pid_t a, pid_t b);

// The process that traces `pid` (TracerPid of /proc/PID/status); 0 for none.
pid_t tracer_of(pid_t pid);

struct Seizure {
  std::vector<pid_t> threads;  // seized, running as before
  std::string error;           // empty when every thread was seized
};

// PTRACE_SEIZEs every thread of `pid` with `options`, scanning /proc/PID/task
// again until a scan finds no thread that is not ours: threads born meanwhile
// are caught by a later scan, or were taken along by PTRACE_O_TRACECLONE (they
// report themselves through their creator's clone event and are not listed).
// On failure the error says why in one sentence (no such process, not
// permitted and the likely reason); the threads seized so far are listed.
Seizure seize_every_thread(pid_t pid, unsigned options);

}  // namespace brenk
