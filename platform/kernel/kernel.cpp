#include "kernel/kernel.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>

#include "common/hex.hpp"
#include "common/json_quote.hpp"
#include "kernel/kernel_exports.hpp"
#include "kernel/wall_clock.hpp"

namespace brenk {

Kernel::Kernel(Database db)
    : db_(std::move(db)),
      message_sink_([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }),
      clock_(real_wall_clock) {}

Kernel::~Kernel() {
  // Another kernel may have become the current one since; its registration must survive this
  // destructor.
  if (current_kernel() == this) set_current_kernel(nullptr);
}

void Kernel::select_debugger(std::unique_ptr<Debugger> debugger) {
  debugger_ = std::move(debugger);
  // The record keeps the pointer that name() returned, so it is renewed whenever the debugger is
  // replaced. The global dbg is touched only when this kernel is the current one.
  debugger_record_.name = debugger_ ? debugger_->name() : nullptr;
  if (current_kernel() == this) ::dbg = debugger_record();
}

bool Kernel::add_breakpoint(ea_t ea) {
  if (breakpoints_.contains(ea)) return false;
  if (std::find(refused_.begin(), refused_.end(), ea) != refused_.end()) return false;
  // With a live process the debugger is asked first, and a refusal leaves the set unchanged.
  // Without one the address is just stored, and begin_process hands the whole set over.
  if (state_ != ProcessState::none && debugger_ && !debugger_->insert_breakpoint(ea)) return false;
  breakpoints_.add(ea);
  if (breakpoint_listener_) breakpoint_listener_(breakpoints_.size());
  return true;
}

bool Kernel::del_breakpoint(ea_t ea) {
  if (!breakpoints_.contains(ea)) return false;
  if (state_ != ProcessState::none && debugger_) debugger_->remove_breakpoint(ea);
  breakpoints_.remove(ea);
  // Lets deliver_ready_hits notice that a hook deleted something during a batch, without a lookup
  // for every hit.
  ++deletions_;
  if (breakpoint_listener_) breakpoint_listener_(breakpoints_.size());
  return true;
}

bool Kernel::has_breakpoint(ea_t ea) const { return breakpoints_.contains(ea); }

const std::vector<ea_t>& Kernel::breakpoints() const { return breakpoints_.list(); }

static std::string hook_type_name(int type) {
  return type == HT_DBG ? "HT_DBG" : std::to_string(type);
}

bool Kernel::hook(int hook_type, hook_cb_t* cb, void* user_data) {
  trace("hook " + hook_type_name(hook_type));
  if (!cb) return false;
  // Ids only grow and entries are appended, which keeps hooks_ in the id order that notify
  // searches by. The same callback hooked twice gets two entries, and each unhook removes the
  // first match only.
  hooks_.push_back(Hook{next_hook_id_++, hook_type, cb, user_data});
  ++hooks_version_;
  return true;
}

bool Kernel::unhook(int hook_type, hook_cb_t* cb, void* user_data) {
  trace("unhook " + hook_type_name(hook_type));
  auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const Hook& h) {
    return h.type == hook_type && h.cb == cb && h.user_data == user_data;
  });
  if (it == hooks_.end()) return false;
  hooks_.erase(it);
  ++hooks_version_;
  return true;
}

template <class Call>
void Kernel::for_each_debugger_hook(Call&& call) {
  // Hooks may hook and unhook (themselves or others) while the notification is
  // under way. Those hooked when it began are called in order, each unless it
  // is gone by its turn; those hooked meanwhile are not. hooks_ is in id order,
  // so the walk goes by id and finds its place again after any change. A
  // breakpoint hit is a notification: this is the per-hit path, and it
  // copies nothing.
  const std::uint64_t end_id = next_hook_id_;
  std::uint64_t next_id = 0;  // the lowest id not yet passed
  std::uint64_t version = hooks_version_;
  std::size_t i = 0;
  for (;;) {
    if (version != hooks_version_) {
      version = hooks_version_;
      i = static_cast<std::size_t>(
          std::lower_bound(hooks_.begin(), hooks_.end(), next_id,
                           [](const Hook& h, std::uint64_t id) { return h.id < id; }) -
          hooks_.begin());
    }
    if (i == hooks_.size() || hooks_[i].id >= end_id) break;
    const Hook h = hooks_[i++];
    next_id = h.id + 1;
    if (h.type == HT_DBG) call(h.cb, h.user_data);
  }
}

void Kernel::notify(const Notification& notification) {
  for_each_debugger_hook(
      [&](hook_cb_t* cb, void* user_data) { call_hook(cb, user_data, notification); });
}

void Kernel::notify_hit(thid_t thread, ea_t address) {
  for_each_debugger_hook(
      [&](hook_cb_t* cb, void* user_data) { call_breakpoint_hook(cb, user_data, thread, address); });
}

void Kernel::message(std::string_view text) const { message_sink_(text); }

const char* Kernel::idadir(const char* subdir) {
  // The answer lives in a member so that the returned pointer outlasts the call; the next call
  // overwrites it.
  idadir_answer_ = idadir_;
  if (subdir && *subdir) idadir_answer_ += "/" + std::string(subdir);
  return idadir_answer_.c_str();
}

void Kernel::trace(std::string_view line) const {
  if (trace_) *trace_ << line << '\n' << std::flush;
}

int Kernel::process_state_code() {
  trace("get_process_state");
  // Tells the state now, not the one asked for: after ask_continue it is still -1 until the
  // request is applied.
  return state_ == ProcessState::none ? 0 : state_ == ProcessState::suspended ? -1 : 1;
}

void Kernel::ask_start(std::string path, std::string args, std::string dir) {
  if (tracing())
    trace("start_process " + json_quote(path) + " " + json_quote(args) + " " + json_quote(dir));
  start_targets_.push_back(ProcessTarget{std::move(path), std::move(args), std::move(dir), {}});
  push_request(Pending::start);
}

void Kernel::ask_suspend() {
  trace("suspend_process");
  push_request(Pending::suspend);
}

void Kernel::ask_continue_in_turn() {
  if (tracing()) trace("continue_process");
  push_request(Pending::resume);
}

void Kernel::push_request(Pending request) {
  if (std::exchange(continue_noted_, false)) requests_.push_back(Pending::resume);
  requests_.push_back(request);
}

std::optional<ea_t> Kernel::breakpoint_at(std::size_t n) const {
  const std::vector<ea_t>& list = breakpoints();
  if (n >= list.size()) return std::nullopt;
  return list[n];
}

bool Kernel::ask_add_breakpoint(ea_t ea, ea_t size, int type) {
  if (tracing())
    trace("add_bpt " + hex(ea) + " " + std::to_string(size) + " " + std::to_string(type));
  // The size and type are traced but do not affect the breakpoint; only the address counts.
  return add_breakpoint(ea);
}

bool Kernel::ask_del_breakpoint(ea_t ea) {
  if (tracing()) trace("del_bpt " + hex(ea));
  return del_breakpoint(ea);
}

void Kernel::end_of_requests() { trace("request 1000"); }

void Kernel::report_failed_call(const std::exception& e) {
  std::cerr << "brenk-host: a plug-in call failed: " << e.what() << '\n';
}

void Kernel::apply_requests() {
  // The continue after a hit, the one request of almost every call.
  if (requests_.size() == 1 && requests_.front() == Pending::resume) {
    // Cleared before resuming, so the request is already gone when it takes effect; the vector
    // keeps its storage for the next hit.
    requests_.clear();
    user_resume();
    return;
  }
  // Applying a request calls no plug-in, but the lists are taken out first
  // all the same: nothing asked meanwhile is lost or applied twice.
  std::vector<Pending> pending;
  pending.swap(spare_requests_);
  pending.swap(requests_);  // requests_ keeps the spare's storage
  std::vector<ProcessTarget> targets;
  if (!start_targets_.empty()) targets.swap(start_targets_);
  std::size_t next_target = 0;
  for (Pending kind : pending) {
    switch (kind) {
      case Pending::start:
        begin_process(targets[next_target++]);
        break;
      case Pending::suspend:
        user_suspend();
        break;
      case Pending::resume:
        user_resume();
        break;
    }
  }
  pending.clear();
  // Hands the emptied vector back, so later batches reuse its storage.
  spare_requests_.swap(pending);
}

bool Kernel::begin_process(const ProcessTarget& target) {
  if (state_ != ProcessState::none) return false;
  start_error_.clear();
  // The factory is used only when no debugger is selected yet, and what it makes is kept for later
  // starts.
  if (!debugger_ && debugger_factory_) select_debugger(debugger_factory_());
  if (!debugger_) {
    start_error_ = "no debugger is selected";
    return false;
  }
  const bool begun =
      target.attach_pid
          ? debugger_->attach(*target.attach_pid, breakpoints(), start_error_)
          : debugger_->start(target.path, target.args, target.dir, breakpoints(), start_error_);
  if (!begun) {
    // Guarantees a text for the caller when the debugger failed without giving a reason.
    if (start_error_.empty()) start_error_ = "the process could not be started";
    return false;
  }
  state_ = ProcessState::running;
  return true;
}

void Kernel::user_suspend() {
  // state_ stays running here; it changes when the debugger reports the stop and deliver handles
  // it.
  if (state_ == ProcessState::running && debugger_) debugger_->request_suspend();
}

void Kernel::user_resume() {
  if (state_ == ProcessState::suspended && debugger_) {
    // For a hit recorded inside the program no thread is stopped, so only state_ moves on and the
    // debugger is left alone.
    if (!ready_hit_) debugger_->resume();
    state_ = ProcessState::running;
  }
}

host_timeb Kernel::computed_wall_clock() const {
  host_timeb answer;
  if (recorded_ns_ == 0) {
    answer = clock_();
  } else if (recorded_ns_ >= answered_from_ns_ && recorded_ns_ < answered_from_ns_ + 1'000'000) {
    // The millisecond of the hit before: the same answer.
    answer = answered_;
  } else {
    answer = wall_clock_at(recorded_ns_);
    answered_ = answer;
    // The millisecond's first nanosecond, floored like the answer's.
    answered_from_ns_ = recorded_ns_ - ((recorded_ns_ % 1'000'000) + 1'000'000) % 1'000'000;
  }
  if (clock_listener_) {
    std::int64_t ns = recorded_ns_;
    if (ns == 0) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      ns = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    }
    clock_listener_(answer, ns);
  }
  return answer;
}

namespace {
// Gives a variable a value for the life of the object, then the one it had.
template <class T>
class ScopedValue {
 public:
  // The old value is saved in the initializer list, before the body overwrites it. The destructor
  // puts it back even when a hook throws.
  ScopedValue(T& variable, T value) : variable_(variable), saved_(variable) { variable_ = value; }
  ~ScopedValue() { variable_ = saved_; }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& variable_;
  T saved_;
};
}  // namespace

void Kernel::deliver(const DebugEvent& event) {
  if (event_listener_ && (event_listener_hits_ || event.kind != DebugEvent::Kind::breakpoint))
    event_listener_(event);
  switch (event.kind) {
    case DebugEvent::Kind::breakpoint:
      state_ = ProcessState::suspended;
      ++hits_delivered_;
      plugin_call([&] {
        // A hit the program recorded earlier is read as of its recording,
        // by the hooks and by whatever they ask meanwhile.
        ScopedValue<std::int64_t> clock_at(recorded_ns_, event.recorded_ns);
        notify(Notification{dbg_bpt, event.thread, event.address, 0});
      });
      if (hit_count_listener_) hit_count_listener_(hits_delivered_);
      break;
    case DebugEvent::Kind::suspended:
      state_ = ProcessState::suspended;
      plugin_call([&] { notify(Notification{dbg_suspend_process}); });
      break;
    case DebugEvent::Kind::exited:
      state_ = ProcessState::none;
      plugin_call([&] { notify(Notification{dbg_process_exit, 0, 0, event.exit_code}); });
      break;
    case DebugEvent::Kind::detached:
      state_ = ProcessState::none;
      plugin_call([&] { notify(Notification{dbg_process_detach}); });
      break;
  }
}

[[gnu::always_inline]] inline void Kernel::deliver_ready_hit(const DebugEvent& hit) {
  // The per-hit path of a recorded run: the steps of deliver() and
  // plugin_call() for a breakpoint, without the calls between them. The
  // hooks read the clock as of the hit's recording.
  state_ = ProcessState::suspended;
  ++hits_delivered_;
  ++call_depth_;
  const std::int64_t clock_was = std::exchange(recorded_ns_, hit.recorded_ns);
  try {
    // One hook (the profiler's, as a rule): none hooked meanwhile is called
    // and none can go before its turn, so there is no walk to keep.
    if (hooks_.size() == 1 && hooks_.front().type == HT_DBG) {
      call_breakpoint_hook(hooks_.front().cb, hooks_.front().user_data, hit.thread, hit.address);
    } else {
      notify_hit(hit.thread, hit.address);
    }
  } catch (const std::exception& e) {
    report_failed_call(e);
  }
  recorded_ns_ = clock_was;
  --call_depth_;
  // A continue noted, nothing asked after it: the program never stopped. Inside
  // a plug-in call it waits for the call's end as any request does.
  if (std::exchange(continue_noted_, false) && call_depth_ != 0)
    requests_.push_back(Pending::resume);
  if (call_depth_ == 0 && !requests_.empty()) {
    // The continue that the hooks ask for: the program never stopped.
    if (requests_.size() == 1 && requests_.front() == Pending::resume)
      requests_.clear();
    else
      apply_requests();
  }
  // user_resume() for a ready hit: the program never stopped, so there is
  // nothing to resume.
  if (state_ == ProcessState::suspended && debugger_) state_ = ProcessState::running;
}

void Kernel::deliver_ready_hits() {
  if (!debugger_) return;
  // Listening to hits is set up by the host, never by a hook.
  const bool listen = event_listener_ && event_listener_hits_;
  for (;;) {
    const std::span<const DebugEvent> hits = debugger_->take_ready_hits();
    if (hits.empty()) return;
    const std::uint64_t deletions = deletions_;
    ScopedValue<bool> ready(ready_hit_, true);
    for (const DebugEvent& hit : hits) {
      if (deletions_ != deletions && !breakpoints_.contains(hit.address)) continue;
      if (listen) event_listener_(hit);
      deliver_ready_hit(hit);
    }
    if (hit_count_listener_) hit_count_listener_(hits_delivered_);
  }
}

bool Kernel::pump_one_event(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!debugger_) return false;
  std::optional<DebugEvent> event =
      deadline ? debugger_->wait_event_until(*deadline) : debugger_->wait_event();
  // No event means that the deadline passed or that none can come; the caller gets false for both.
  if (!event) return false;
  deliver(*event);
  return true;
}

}  // namespace brenk
