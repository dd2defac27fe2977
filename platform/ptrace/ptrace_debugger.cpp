#include "ptrace/ptrace_debugger.hpp"

#include <elf.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ptrace/argument_text.hpp"
#include "ptrace/aux_vector.hpp"
#include "ptrace/child_launch.hpp"
#include "ptrace/proc_file.hpp"
#include "ptrace/process_threads.hpp"

namespace brenk {

namespace {

// Recorded hits taken from the ring at a time while it runs: each batch costs
// a look at waitpid and a first hit delivered the long way, so batches are
// large (measured on gzip: 16,384 about 6 % faster than 4,096, 512 about 10 %
// slower), and still a small part of the ring (512 KiB of events).
constexpr std::uint64_t drain_batch = 16384;

// An interrupt stop that has not come this long after the interrupt is late.
constexpr std::chrono::milliseconds late_interrupt{100};

constexpr unsigned trace_options = PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC | PTRACE_O_TRACECLONE |
                                   PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK;
// No PTRACE_O_EXITKILL: the process is not ours to take down with us.
constexpr unsigned attach_options =
    PTRACE_O_TRACEEXEC | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK;

}  // namespace

PtraceDebugger::PtraceDebugger(PtraceOptions options)
    : options_(std::move(options)), log_(DecisionLog::from_environment()) {}

PtraceDebugger::~PtraceDebugger() {
  if (pid() < 0) return;
  try {
    if (attached_) {
      detach_all();
    } else {
      kill_and_reap();
    }
  } catch (const std::exception&) {
    // Nothing more to do: the kernel lets go of every tracee when we exit anyway.
  }
}

// ---- Starting, attaching, arming ----

bool PtraceDebugger::start(const std::string& path, const std::string& args, const std::string& dir,
                           const std::vector<ea_t>& breakpoints, std::string& error) {
  if (pid() >= 0) {
    error = "cannot start " + path + ": a process is already being debugged";
    return false;
  }
  if (path.empty()) {
    error = "cannot start a program without a path";
    return false;
  }
  bad_program_ = false;
  std::vector<std::string> argv{path};
  std::vector<std::string> rest = args.empty() ? options_.default_args : split_arguments(args);
  argv.insert(argv.end(), rest.begin(), rest.end());

  try {
    std::string exec_path = std::filesystem::absolute(path).string();
    LaunchedChild child = launch_waiting(exec_path, argv, dir);
    threads_.set_process(child.pid);
    attached_ = false;
    killed_ = false;
    try {
      seize(pid(), trace_options);
    } catch (const std::system_error& e) {
      // A child that failed before exec may be gone before we could attach:
      // its own report is the better reason.
      kill_and_reap();
      if (!take_launch_failure(child, path, dir, error)) {
        error = "cannot start " + path + ": " + e.what();
      }
      forget_process();
      return false;
    }
    let_exec(child);
    if (!run_to_exec(child, path, dir, error)) {
      forget_process();
      return false;
    }
    TracedThread& leader = threads_.add(pid());
    arm_new_image(pid(), breakpoints);
    log_.note(pid(), "exec: %zu breakpoints armed%s, runs", image_->breakpoints().size(),
              scratch_note());
    if (options_.on_armed) options_.on_armed(pid());
    stopper_.let_go(pid(), leader, Resume::cont);
    return true;
  } catch (const std::exception& e) {
    error = "cannot start " + path + ": " + e.what();
    if (pid() > 0) kill_and_reap();
    forget_process();
    return false;
  }
}

bool PtraceDebugger::take_launch_failure(const LaunchedChild& child, const std::string& path,
                                         const std::string& dir, std::string& error) {
  std::optional<LaunchFailure> failure = launch_failure(child, path, dir);
  if (!failure) return false;
  error = failure->message;
  // The program cannot be executed as it is: not a format the kernel runs, a
  // missing or bad interpreter, no permission to execute it.
  const int e = failure->exec_error;
  bad_program_ = e == ENOEXEC || e == ENOENT || e == ELIBBAD || e == EACCES;
  return true;
}

bool PtraceDebugger::run_to_exec(LaunchedChild& child, const std::string& path,
                                 const std::string& dir, std::string& error) {
  for (;;) {
    kill_on_interrupt();
    WaitResult r = wait_for(pid());
    if (r.outcome == WaitResult::Outcome::interrupted) continue;
    if (r.outcome != WaitResult::Outcome::status) {
      error = "cannot start " + path + ": the process disappeared";
      return false;
    }
    WaitStatus status = r.status;
    switch (status.type()) {
      case WaitStatus::Type::exited:
      case WaitStatus::Type::killed:
        if (!take_launch_failure(child, path, dir, error)) {
          // Ended in its exec, past the point where the exec could fail (the
          // kernel could not load the program), or killed meanwhile.
          error = "cannot start " + path + ": it ended before it ran (" +
                  (killed_ ? std::string("interrupted") : status.end_text()) + ")";
        }
        return false;
      case WaitStatus::Type::ptrace_event:
        if (status.ptrace_event() == PTRACE_EVENT_EXEC) return true;
        resume_thread(pid(), Resume::cont);
        break;
      case WaitStatus::Type::group_stop:
        // Stopped by someone before its exec: it stays so until SIGCONT.
        resume_thread(pid(), Resume::listen);
        break;
      case WaitStatus::Type::interrupt_stop:
        resume_thread(pid(), Resume::cont);
        break;
      case WaitStatus::Type::signal_stop:
        // A signal sent to it before its exec (a Ctrl-C to the whole process group).
        resume_thread(pid(), Resume::cont, status.stop_sig());
        break;
    }
  }
}

bool PtraceDebugger::attach(int target, const std::vector<ea_t>& breakpoints, std::string& error) {
  if (pid() >= 0) {
    error = "a process is being debugged already";
    return false;
  }
  Seizure seizure = seize_every_thread(target, attach_options);
  if (seizure.threads.empty()) {
    error = seizure.error;
    return false;
  }
  threads_.set_process(target);
  attached_ = true;
  killed_ = false;
  for (pid_t tid : seizure.threads) threads_.add(tid).let_go();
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
        error = interrupted() ? "interrupted" : "the process ended while being attached";
        pending_.clear();
        return false;
      }
      if (event->kind == DebugEvent::Kind::suspended) break;
    }
    // Any thread held for the suspension can make the calls that arming
    // needs: not a leader that has ended, nor a vfork parent, which would
    // wait in its vfork call for its child.
    pid_t caller = pid();
    if (const TracedThread* leader = threads_.find(pid());
        !leader || !leader->held() || is_zombie(pid(), pid())) {
      for (const auto& [tid, thread] : threads_) {
        if (tid != pid() && thread.held()) caller = tid;
      }
    }
    arm_new_image(caller, breakpoints);
    log_.note(caller, "attached: %zu breakpoints armed%s", image_->breakpoints().size(),
              scratch_note());
    resume();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    if (pid() >= 0) detach_all();
    pending_.clear();
    return false;
  }
}

void PtraceDebugger::arm_new_image(pid_t tid, const std::vector<ea_t>& breakpoints) {
  // /proc/TID/... rather than /proc/PID/...: the leader may have ended already.
  const bool wide = read_cs(tid) != compat_user_cs;
  bias_ = options_.pie ? read_entry_point(tid, wide) - options_.link_entry : 0;
  // In place before arming: what arming writes is undone however it ends.
  image_.emplace(ProcessMemory::open(tid), ModuleMap(bias_, options_.libraries), wide);
  image_->set_stray_targets(options_.stray_targets);
  image_->set_references(options_.references_to);
  image_->arm(tid, breakpoints);
  if (options_.record_hits && wide) start_recording(tid);
  // The hook stays a trap: armed after the patching.
  watch_libraries(tid);
}

void PtraceDebugger::watch_libraries(pid_t tid) {
  loader_hook_.reset();
  if (options_.libraries.empty()) return;
  if (options_.loader_hook != 0) {
    // The dynamic linker is loaded with the program: its base is in the
    // auxiliary vector from the exec on.
    const bool wide = read_cs(tid) != compat_user_cs;
    if (std::optional<std::uint64_t> base = read_aux_value(tid, wide, AT_BASE); base && *base) {
      const RemoteAddress hook{*base + options_.loader_hook};
      if (image_->breakpoints().insert(hook)) loader_hook_ = hook;
    }
  }
  log_.note(tid, "libraries: %s", loader_hook_ ? "followed at the dynamic linker's hook"
                                               : "looked for now only (no hook)");
  follow_libraries();
}

void PtraceDebugger::follow_libraries() {
  const std::string maps = read_proc_file("/proc/" + std::to_string(pid()) + "/maps");
  for (std::size_t i : image_->follow_libraries(maps)) {
    const std::uint64_t bias = *image_->modules().load_bias(i);
    // Their traps become patches as those set while the program runs do.
    if (recording()) {
      const TracedModule& m = options_.libraries[i];
      const std::vector<RemoteAddress>& armed = image_->breakpoints().addresses_in_order();
      const RemoteAddress low{m.first_page + bias};
      for (auto it = std::lower_bound(armed.begin(), armed.end(), low);
           it != armed.end() && it->value < low.value + (m.end - m.start); ++it) {
        if (image_->breakpoints().contains(*it)) to_patch_.push_back(*it);
      }
    }
    log_.note(pid(), "library %s mapped at bias %#llx: %zu breakpoints armed in all",
              options_.libraries[i].file.c_str(), static_cast<unsigned long long>(bias),
              image_->breakpoints().size());
    if (options_.on_library_mapped) options_.on_library_mapped(i, bias);
  }
}

bool PtraceDebugger::took_loader_hook(const DebugEvent& event) {
  if (!image_ || !loader_hook_ || event.kind != DebugEvent::Kind::breakpoint ||
      event.recorded_ns != 0) {
    return false;
  }
  TracedThread* thread = threads_.find(static_cast<pid_t>(event.thread));
  if (!thread || thread->state() != ThreadState::at_breakpoint ||
      thread->breakpoint() != *loader_hook_) {
    return false;
  }
  follow_libraries();
  let_go_held(static_cast<pid_t>(event.thread), *thread);
  return true;
}

void PtraceDebugger::start_recording(pid_t tid) {
  if (!tsc_checked_) {
    tsc_checked_ = true;
    std::string why_not;
    tsc_ = TscClock::calibrate(&why_not, options_.clock_begun);
    last_refine_ = std::chrono::steady_clock::now();
    if (!tsc_ && options_.on_notice) {
      options_.on_notice("every breakpoint is a trap (slower): " + why_not);
    }
  }
  if (!tsc_) return;
  // Every thread of the process is stopped here.
  // A leader that has ended has no registers to read.
  ArmedImage::RecordingPlan plan{options_.ring_capacity, *tsc_, {}};
  // The libraries are mapped near the dynamic linker.
  if (!options_.libraries.empty()) {
    if (std::optional<std::uint64_t> base = read_aux_value(tid, true, AT_BASE); base && *base) {
      plan.also_near.push_back(*base);
    }
  }
  std::vector<std::pair<pid_t, user_regs_struct>> registers;
  for (const auto& [t, thread] : threads_) {
    try {
      registers.emplace_back(t, read_registers(t));
      plan.thread_pcs.push_back(RemoteAddress{registers.back().second.rip});
    } catch (const std::system_error&) {
      // Gone, or a zombie leader.
    }
  }
  const std::string why_not = image_->record_hits(tid, plan);
  if (HitRecording* hits = recording()) {
    for (const auto& [t, regs] : registers) {
      if (!threads_.at(t).guest) hits->learn_thread(t, regs.fs_base);
    }
    reports_.patches_for_guests();
  }
  log_.note(tid,
            "%zu of %zu breakpoints patched (%zu by a short jump to a hop); %zu traps reached by "
            "retargeted branches through stubs of their own (%zu branches of the program "
            "rewritten)%s%s",
            image_->breakpoints().patch_count(), image_->breakpoints().size(),
            image_->breakpoints().hop_count(), image_->breakpoints().entries_reached(),
            image_->breakpoints().retargeted_count(), why_not.empty() ? "" : ": ",
            why_not.c_str());
}

void PtraceDebugger::take_recorded_hits(Drain how) {
  HitRecording* hits = recording();
  if (!hits) return;
  ModuleMap::Lookup to_database(image_->modules());
  EventQueue& pending = pending_;
  auto on_hit = [&to_database, &pending](const RecordedHit& hit) {
    pending.push_recorded_hit(to_database(hit.address), static_cast<thid_t>(hit.thread),
                              hit.realtime_ns);
  };
  auto threads = [this] {
    std::vector<pid_t> tids;
    for (const auto& [tid, thread] : threads_) {
      if (!thread.guest) tids.push_back(tid);
    }
    return tids;
  };
  switch (how) {
    case Drain::batch:
      hits->drain(on_hit, threads, pid(), drain_batch);
      break;
    case Drain::until_now:
      hits->drain_until_now(on_hit, threads, pid());
      break;
    case Drain::to_end:
      hits->drain_to_end(on_hit, threads, pid());
      break;
  }
}

const char* PtraceDebugger::scratch_note() const {
  return image_ && image_->has_scratch_area() ? ""
                                              : " (no scratch area: each is stepped over in place)";
}

bool PtraceDebugger::insert_breakpoint(ea_t ea) {
  if (!image_ || !image_->insert(ea)) return false;
  if (std::optional<RemoteAddress> at = image_->to_runtime(ea); at && recording()) {
    to_patch_.push_back(*at);
  }
  return true;
}

std::optional<std::vector<RemoteAddress>> PtraceDebugger::pcs_clear_of_copies() {
  std::vector<RemoteAddress> pcs;
  OutOfLineCode* copies = image_->out_of_line();
  for (const auto& [tid, thread] : threads_) {
    try {
      RemoteAddress pc = read_pc(tid);
      // A thread in a copy of a displaced instruction goes back into the
      // program's code past the instruction: perhaps into a patch's middle.
      if (copies && copies->holds(pc)) return std::nullopt;
      pcs.push_back(pc);
    } catch (const std::system_error&) {
      // Gone: its end comes as usual.
    }
  }
  return pcs;
}

void PtraceDebugger::restore_patches() {
  last_patch_try_ = std::chrono::steady_clock::now();
  const bool was_stopped = stopper_.world_stopped();
  if (!was_stopped && !stop_other_threads(-1)) return;  // it ended; its end is pending
  BreakpointTable& table = image_->breakpoints();
  // Stopping the threads may have taken in a new task sharing our memory.
  std::optional<std::vector<RemoteAddress>> pcs = pcs_clear_of_copies();
  if (pcs && !threads_.has_guests() && std::none_of(pcs->begin(), pcs->end(),
                          [&](RemoteAddress pc) { return table.inside_patch(pc); })) {
    table.set_patches_on(true);
    log_.note(pid(), "no task shares our memory any more: %zu patches jump again",
              table.patch_count());
  }
  if (!was_stopped) stopper_.release_parked();
}

void PtraceDebugger::patch_new_breakpoints() {
  last_patch_try_ = std::chrono::steady_clock::now();
  if (!recording()) {
    to_patch_.clear();
    return;
  }
  const bool was_stopped = stopper_.world_stopped();
  if (!was_stopped && !stop_other_threads(-1)) return;  // it ended; its end is pending
  if (std::optional<std::vector<RemoteAddress>> pcs = pcs_clear_of_copies()) {
    const std::size_t before = image_->breakpoints().patch_count();
    image_->patch(std::exchange(to_patch_, {}), *pcs);
    const BreakpointTable& table = image_->breakpoints();
    log_.note(pid(),
              "%zu breakpoints set while it ran: patched, every thread stopped meanwhile; %zu "
              "traps reached by retargeted branches through stubs of their own (%zu branches of "
              "the program rewritten)",
              table.patch_count() - before, table.entries_reached(), table.retargeted_count());
  }
  if (!was_stopped) stopper_.release_parked();
}

void PtraceDebugger::remove_breakpoint(ea_t ea) {
  removed_breakpoints_ = true;
  if (image_) image_->remove(ea);
}

// ---- Suspending and resuming ----

void PtraceDebugger::request_suspend() {
  if (pid() < 0) return;
  interrupts_sent_ = std::chrono::steady_clock::now();
  if (!reports_.begin_suspension()) pending_.push_back(DebugEvent{DebugEvent::Kind::suspended});
}

void PtraceDebugger::resume() {
  // A recorded hit stopped nobody: nothing to let go.
  if (std::exchange(reported_recorded_, false)) return;
  for (pid_t tid : threads_.held()) {
    // Passing one breakpoint may take in new threads, replace them all (an
    // exec) or end the process.
    TracedThread* thread = threads_.find(tid);
    if (thread && thread->held()) let_go_held(tid, *thread);
  }
}

void PtraceDebugger::let_go_held(pid_t tid, TracedThread& thread) {
  const ThreadState was = thread.state();
  const RemoteAddress at =
      was == ThreadState::at_breakpoint ? thread.breakpoint() : RemoteAddress{};
  thread.unhold();
  try {
    if (was == ThreadState::group_stopped) {
      log_.note(tid, "resumed into its group-stop");
      stopper_.let_go(tid, thread, Resume::listen);
    } else if (was == ThreadState::at_breakpoint) {
      if (!signal_stops_.pass_breakpoint(tid, thread, at)) step_alone(tid, at);
    } else {
      log_.note(tid, "resumed");
      stopper_.keep_going(tid, thread);
    }
  } catch (const std::system_error& e) {
    // Killed while stopped: waitpid reports its end.
    if (e.code() != std::errc::no_such_process) throw;
  }
}

void PtraceDebugger::step_guests() {
  for (pid_t tid : signal_stops_.take_guests_to_step()) {
    TracedThread* thread = threads_.find(tid);
    if (pid() >= 0 && thread && thread->guest && thread->state() == ThreadState::at_breakpoint) {
      let_go_held(tid, *thread);
    }
  }
}

// ---- Waiting and taking in what the threads report ----

std::optional<DebugEvent> PtraceDebugger::wait_event() { return next_event(std::nullopt); }

std::optional<DebugEvent> PtraceDebugger::wait_event_until(
    std::chrono::steady_clock::time_point deadline) {
  return next_event(deadline);
}

std::optional<DebugEvent> PtraceDebugger::next_event(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono_literals;
  constexpr std::chrono::steady_clock::duration first_nap = 50us, longest_nap = 2ms;
  std::chrono::steady_clock::duration nap = first_nap;
  for (;;) {
    // The host's interrupt comes first, also while hits keep coming.
    if (pid() >= 0 && interrupted() && attached_) {
      detach_all();
      continue;
    }
    kill_on_interrupt();
    if (!pending_.empty()) {
      DebugEvent event = pending_.take_front();
      // A hit recorded before its breakpoint was removed is not reported, as
      // a trap taken then is not.
      if (event.recorded_ns != 0 && removed_breakpoints_ && image_) {
        std::optional<RemoteAddress> at = image_->to_runtime(event.address);
        if (!at || !image_->breakpoints().contains(*at)) continue;
      }
      if (took_loader_hook(event)) continue;
      return reported(event);
    }
    reported_recorded_ = false;
    if (pid() < 0) return std::nullopt;
    // Patching needs every thread stopped outside the copies: tried at most
    // once a millisecond.
    if (image_ && std::chrono::steady_clock::now() - last_patch_try_ > 1ms) {
      if (!to_patch_.empty() && image_->breakpoints().patches_on()) {
        patch_new_breakpoints();
        continue;
      }
      if (!image_->breakpoints().patches_on() && !threads_.has_guests()) {
        restore_patches();
        continue;
      }
    }
    // A guest's breakpoint is passed without a report, so without a resume().
    step_guests();
    if (!pending_.empty() || pid() < 0) continue;
    // While hits are recorded inside the program, waiting polls the ring too:
    // one look at waitpid before each batch of hits, so that no stop waits
    // behind a ring that never empties.
    HitRecording* hits = recording();
    // While a suspension waits for interrupt stops, waiting looks up now and
    // then to interrupt again a thread whose stop is late.
    const bool awaiting_interrupts = reports_.awaiting_interrupts();
    WaitResult r = wait_for(-1, deadline || hits || awaiting_interrupts ? WNOHANG : 0);
    switch (r.outcome) {
      case WaitResult::Outcome::interrupted:
        continue;
      case WaitResult::Outcome::none_ready: {
        // The ring is read a batch at a time, once the batch's last slot is
        // whole: a thread that records writes its next slots without waiting
        // when the host reads no line of slots near the ones it is writing
        // (measured: a host reading right behind it made each hit take three
        // times as long). After a nap without a whole batch (the program
        // records slowly, or has stopped recording) whatever is whole is taken.
        if (hits && (hits->has_hits(drain_batch) || (nap > first_nap && hits->has_hits()))) {
          take_recorded_hits(Drain::batch);
          nap = first_nap;
          continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) return std::nullopt;
        if (awaiting_interrupts && now - interrupts_sent_ > late_interrupt) {
          reports_.interrupt_again();
          interrupts_sent_ = now;
        }
        if (hits && now - last_refine_ > 1s) {
          // A longer measurement makes the counter's rate more exact.
          hits->refine_clock();
          last_refine_ = now;
        }
        auto sleep = deadline ? std::min<std::chrono::steady_clock::duration>(nap, *deadline - now)
                              : nap;
        // A stop ends the nap at once; only the ring's next hits wait it out.
        child_stops_.nap(sleep);
        nap = std::min(nap * 2, longest_nap);
        continue;
      }
      case WaitResult::Outcome::no_children:
        // Reaped behind our back: its exit status is lost.
        forget_process();
        return DebugEvent{DebugEvent::Kind::exited, 0, 0, -1};
      case WaitResult::Outcome::status:
        break;
    }
    nap = first_nap;
    try {
      if (auto event = handle(r.tid, r.status)) {
        if (took_loader_hook(*event)) continue;
        return reported(*event);
      }
    } catch (const std::system_error& e) {
      // Killed between its stop and our look at it: waitpid reports its end.
      if (e.code() != std::errc::no_such_process) throw;
    }
  }
}

std::span<const DebugEvent> PtraceDebugger::take_ready_hits() {
  // An interrupt goes first; after a removal each hit is checked on its own.
  if (pid() < 0 || interrupted() || removed_breakpoints_) return {};
  std::span<const DebugEvent> hits = pending_.take_front_recorded(ready_hits_);
  recorded_ += hits.size();
  return hits;
}

DebugEvent PtraceDebugger::reported(const DebugEvent& event) {
  reported_recorded_ = event.recorded_ns != 0;
  if (event.kind == DebugEvent::Kind::breakpoint) ++(reported_recorded_ ? recorded_ : trapped_);
  if (event.kind == DebugEvent::Kind::exited || event.kind == DebugEvent::Kind::detached) {
    log_.note(0, "hits reported: %llu recorded inside the program, %llu trapped",
              static_cast<unsigned long long>(recorded_),
              static_cast<unsigned long long>(trapped_));
  }
  return event;
}

std::optional<DebugEvent> PtraceDebugger::handle(pid_t tid, WaitStatus status) {
  // Every hit recorded before this stop is reported before what it brings.
  const bool process_ended =
      tid == pid() &&
      (status.type() == WaitStatus::Type::exited || status.type() == WaitStatus::Type::killed);
  take_recorded_hits(process_ended ? Drain::to_end : Drain::until_now);
  std::optional<DebugEvent> event = reports_.handle(tid, status);
  if (event && event->kind == DebugEvent::Kind::exited) {
    if (!killed_ && threads_.has_guests()) let_go_of_guests();
    forget_process();
  }
  if (event && !pending_.empty()) {
    pending_.push_back(*event);
    return std::nullopt;
  }
  return event;
}

void PtraceDebugger::let_go_of_guests() {
  // The program's threads are all gone; its guests run on in its memory, with
  // our int3 bytes in it: they are let go as an attached process is.
  std::vector<pid_t> ended;
  for (const auto& [tid, thread] : threads_) {
    if (!thread.guest) ended.push_back(tid);
  }
  for (pid_t tid : ended) threads_.erase(tid);
  log_.note(pid(), "the process ended before the tasks sharing its memory: they are let go");
  EventQueue later = std::move(pending_);
  pending_.clear();
  let_go_alive();
  // Only the process's own end is reported.
  pending_ = std::move(later);
}

bool PtraceDebugger::take_in(pid_t tid, WaitStatus status) {
  try {
    if (std::optional<DebugEvent> event = handle(tid, status)) pending_.push_back(*event);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_process) throw;
  }
  return pid() >= 0;
}

// ---- Stepping in place with every other thread stopped ----

bool PtraceDebugger::stop_other_threads(pid_t except) {
  auto take_in = [this](pid_t tid, WaitStatus status) { return this->take_in(tid, status); };
  switch (stopper_.stop_all_but(except, new_tasks_, take_in)) {
    case ThreadStopper::Outcome::stopped:
      return true;
    case ThreadStopper::Outcome::ended:
      return false;
    case ThreadStopper::Outcome::lost:
      forget_process();
      pending_.push_back(DebugEvent{DebugEvent::Kind::exited, 0, 0, -1});
      return false;
  }
  return false;
}

void PtraceDebugger::step_alone(pid_t tid, RemoteAddress at) {
  if (!stop_other_threads(tid)) return;  // the process ended; its end is pending
  TracedThread* thread = threads_.find(tid);
  if (!thread) {
    // It ended while the others stopped; its end is pending.
    stopper_.release_parked();
    return;
  }
  try {
    step_alone_stopped(tid, *thread, at);
  } catch (...) {
    // Whatever went wrong, the others must not stay parked for good.
    if (pid() >= 0 && stopper_.world_stopped()) {
      if (image_) image_->breakpoints().lower(at);
      stopper_.release_parked();
    }
    throw;
  }
}

void PtraceDebugger::step_alone_stopped(pid_t tid, TracedThread& thread, RemoteAddress at) {
  image_->breakpoints().lift(at);
  thread.step = Step{at, {}};
  write_pc(tid, at);
  int sig = 0;
  for (bool stepped = false; !stepped;) {
    resume_thread(tid, Resume::single_step);
    WaitResult r = wait_for(tid);
    while (r.outcome == WaitResult::Outcome::interrupted) r = wait_for(tid);
    if (r.outcome != WaitResult::Outcome::status)
      throw std::runtime_error("lost a stepping thread");
    WaitStatus status = r.status;
    switch (status.type()) {
      case WaitStatus::Type::exited:
      case WaitStatus::Type::killed:
        // Killed from outside: its end lowers the breakpoint.
        if (std::optional<DebugEvent> event = handle(tid, status)) pending_.push_back(*event);
        if (pid() >= 0) stopper_.release_parked();
        return;
      case WaitStatus::Type::signal_stop: {
        int arrived = status.stop_sig();
        siginfo_t info = signal_info(tid);
        if (arrived == SIGTRAP && info.si_code > 0) {
          log_.note(tid, "SIGTRAP: step over %#llx done, the others go on", logged(at));
          stepped = true;
        } else if ((is_fault_signal(arrived) && info.si_code > 0) || read_pc(tid) != at) {
          // A fault of the instruction, or a signal after it ran: delivered now.
          log_.note(tid, "signal %d ends the step over %#llx, passed on", arrived, logged(at));
          sig = arrived;
          stepped = true;
        } else {
          log_.note(tid, "signal %d held back until the step over %#llx is done", arrived,
                    logged(at));
          thread.step->deferred.push_back(arrived);
        }
        break;
      }
      case WaitStatus::Type::ptrace_event:
        // No system call is stepped here, but a clone would be taken in all the same.
        if (int event = status.ptrace_event(); event == PTRACE_EVENT_CLONE ||
                                               event == PTRACE_EVENT_FORK ||
                                               event == PTRACE_EVENT_VFORK) {
          reports_.note_new_task(tid, event);
        }
        break;
      default:
        break;  // an interrupt: step on
    }
  }
  // Lowers the breakpoint and parks the thread with what it is to get; then
  // every thread goes on together.
  signal_stops_.finish_step(tid, thread, sig);
  stopper_.release_parked();
}

// ---- Ending: letting go alive, killing, forgetting ----

std::vector<int> PtraceDebugger::put_back(pid_t tid, TracedThread& thread) {
  std::vector<int> held_back;
  if (thread.step) {
    held_back = std::move(thread.step->deferred);
    // A lifted breakpoint's original byte is written back with all the others.
    thread.step.reset();
  }
  if (thread.state() == ThreadState::at_breakpoint) {
    write_pc(tid, thread.breakpoint());
    thread.unhold();
  } else if (image_) {
    image_->leave_scratch(tid, held_back);
  }
  return held_back;
}

void PtraceDebugger::detach_all() {
  // A suspension under way is not reported any more; hits found meanwhile are.
  pending_.erase_if(
      [](const DebugEvent& event) { return event.kind == DebugEvent::Kind::suspended; });
  if (!let_go_alive()) return;  // it ended meanwhile; its end is pending
  forget_process();
  pending_.push_back(DebugEvent{DebugEvent::Kind::exited, 0, 0, 0});
}

bool PtraceDebugger::let_go_alive() {
  const pid_t process = pid();
  bool stopped = false;
  try {
    stopped = stop_other_threads(-1);
  } catch (const std::exception&) {
    // Let go of what can be let go of.
    stopped = pid() >= 0;
  }
  if (stopped) {
    try {
      stopped = stopper_.take_pending_traps([this](pid_t tid, WaitStatus status) {
        if (std::optional<DebugEvent> event = handle(tid, status)) pending_.push_back(*event);
        return this->pid() >= 0;
      });
    } catch (const std::exception&) {
      // Let go of what can be let go of.
    }
  }
  if (!stopped && pid() < 0) return false;

  std::vector<std::pair<pid_t, std::vector<int>>> held_back;
  for (auto& [tid, thread] : threads_) {
    try {
      held_back.emplace_back(tid, put_back(tid, thread));
    } catch (const std::exception&) {
      // Gone: nothing to put back.
    }
  }
  if (image_) image_->breakpoints().restore_into(image_->breakpoints().memory());
  // Threads stepped out of the recorder have recorded their hits.
  take_recorded_hits(Drain::until_now);
  for (auto& [tid, thread] : threads_) {
    // The signal it was about to get, if any, goes with it.
    int sig = thread.state() == ThreadState::parked ? thread.parked().sig : 0;
    log_.note(tid, "detached with signal %d", sig);
    detach(tid, sig);
  }
  for (const auto& [tid, signals] : held_back) {
    for (int sig : signals) ::syscall(SYS_tkill, tid, sig);
  }
  for (pid_t tid : new_tasks_.unclaimed()) {
    // New tasks whose creator's event never came: a thread, or a child.
    const bool forked = !is_thread_of(process, tid) && !shares_memory(process, tid);
    if (forked && image_) {
      try {
        image_->breakpoints().restore_into(ProcessMemory::open(tid));
      } catch (const std::exception&) {
        // Gone already.
      }
    }
    log_.note(tid, "new task whose creator's event never came: %s",
              forked ? "a forked child, bytes removed, detached" : "detached");
    if (detach(tid) && forked && options_.on_fork_released) options_.on_fork_released(tid);
  }
  return true;
}

void PtraceDebugger::kill_on_interrupt() {
  if (!killed_ && pid() > 0 && interrupted()) kill_all();
}

void PtraceDebugger::kill_all() {
  ::kill(pid(), SIGKILL);
  // Its guests run its code in its memory: they go with it.
  for (const auto& [tid, thread] : threads_) {
    if (thread.guest) ::kill(tid, SIGKILL);
  }
  killed_ = true;
}

void PtraceDebugger::kill_and_reap() {
  kill_all();
  // Its traced threads must be reaped too before the leader's end is reported.
  for (;;) {
    WaitResult r = wait_for(-1);
    if (r.outcome == WaitResult::Outcome::no_children) return;
    if (r.outcome == WaitResult::Outcome::status && r.tid == pid() &&
        (r.status.type() == WaitStatus::Type::exited ||
         r.status.type() == WaitStatus::Type::killed)) {
      return;
    }
  }
}

void PtraceDebugger::forget_process() {
  bias_ = 0;
  attached_ = false;
  killed_ = false;
  stopper_.reset();
  image_.reset();
  signal_stops_.reset();
  reports_.reset();
  threads_.reset();
}

}  // namespace brenk
