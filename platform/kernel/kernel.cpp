#include "kernel/kernel.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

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
  if (current_kernel() == this) set_current_kernel(nullptr);
}

void Kernel::select_debugger(std::unique_ptr<Debugger> debugger) {
  debugger_ = std::move(debugger);
  debugger_record_.name = debugger_ ? debugger_->name() : nullptr;
  if (current_kernel() == this) ::dbg = debugger_record();
}

bool Kernel::add_breakpoint(ea_t ea) {
  if (breakpoints_.count(ea)) return false;
  if (std::find(refused_.begin(), refused_.end(), ea) != refused_.end()) return false;
  if (state_ != ProcessState::none && debugger_ && !debugger_->insert_breakpoint(ea)) return false;
  breakpoints_.insert(ea);
  breakpoint_list_valid_ = false;
  if (breakpoint_listener_) breakpoint_listener_(breakpoints_.size());
  return true;
}

bool Kernel::del_breakpoint(ea_t ea) {
  auto it = breakpoints_.find(ea);
  if (it == breakpoints_.end()) return false;
  if (state_ != ProcessState::none && debugger_) debugger_->remove_breakpoint(ea);
  breakpoints_.erase(it);
  breakpoint_list_valid_ = false;
  if (breakpoint_listener_) breakpoint_listener_(breakpoints_.size());
  return true;
}

bool Kernel::has_breakpoint(ea_t ea) const { return breakpoints_.count(ea) != 0; }

const std::vector<ea_t>& Kernel::breakpoints() const {
  if (!breakpoint_list_valid_) {
    breakpoint_list_.assign(breakpoints_.begin(), breakpoints_.end());
    breakpoint_list_valid_ = true;
  }
  return breakpoint_list_;
}

static std::string hook_type_name(int type) {
  return type == HT_DBG ? "HT_DBG" : std::to_string(type);
}

bool Kernel::hook(int hook_type, hook_cb_t* cb, void* user_data) {
  trace("hook " + hook_type_name(hook_type));
  if (!cb) return false;
  hooks_.push_back(Hook{next_hook_id_++, hook_type, cb, user_data});
  return true;
}

bool Kernel::unhook(int hook_type, hook_cb_t* cb, void* user_data) {
  trace("unhook " + hook_type_name(hook_type));
  auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const Hook& h) {
    return h.type == hook_type && h.cb == cb && h.user_data == user_data;
  });
  if (it == hooks_.end()) return false;
  hooks_.erase(it);
  return true;
}

void Kernel::notify(const Notification& notification) {
  // Hooks may unhook themselves (or others) while the notification is under
  // way: walk a snapshot and skip those that are gone.
  // The snapshot's storage is kept from one notification to the next: a
  // breakpoint hit is a notification, and this is the per-hit path.
  std::vector<Hook> snapshot;
  snapshot.swap(spare_snapshot_);
  snapshot.assign(hooks_.begin(), hooks_.end());
  for (const Hook& h : snapshot) {
    if (h.type != HT_DBG) continue;
    bool present = std::any_of(hooks_.begin(), hooks_.end(),
                               [&](const Hook& live) { return live.id == h.id; });
    if (!present) continue;
    call_hook(h.cb, h.user_data, notification);
  }
  spare_snapshot_.swap(snapshot);
}

void Kernel::message(std::string_view text) const { message_sink_(text); }

const char* Kernel::idadir(const char* subdir) {
  idadir_answer_ = idadir_;
  if (subdir && *subdir) idadir_answer_ += "/" + std::string(subdir);
  return idadir_answer_.c_str();
}

void Kernel::trace(std::string_view line) const {
  if (trace_) *trace_ << line << '\n' << std::flush;
}

int Kernel::process_state_code() {
  trace("get_process_state");
  return state_ == ProcessState::none ? 0 : state_ == ProcessState::suspended ? -1 : 1;
}

void Kernel::ask_start(std::string path, std::string args, std::string dir) {
  if (tracing())
    trace("start_process " + json_quote(path) + " " + json_quote(args) + " " + json_quote(dir));
  requests_.push_back(
      Request{Pending::start, ProcessTarget{std::move(path), std::move(args), std::move(dir), {}}});
}

void Kernel::ask_suspend() {
  trace("suspend_process");
  requests_.push_back(Request{Pending::suspend, {}});
}

void Kernel::ask_continue() {
  trace("continue_process");
  requests_.push_back(Request{Pending::resume, {}});
}

std::optional<ea_t> Kernel::breakpoint_at(std::size_t n) const {
  const std::vector<ea_t>& list = breakpoints();
  if (n >= list.size()) return std::nullopt;
  return list[n];
}

bool Kernel::ask_add_breakpoint(ea_t ea, ea_t size, int type) {
  if (tracing())
    trace("add_bpt " + hex(ea) + " " + std::to_string(size) + " " + std::to_string(type));
  return add_breakpoint(ea);
}

bool Kernel::ask_del_breakpoint(ea_t ea) {
  if (tracing()) trace("del_bpt " + hex(ea));
  return del_breakpoint(ea);
}

void Kernel::end_of_requests() { trace("request 1000"); }

void Kernel::plugin_call(const std::function<void()>& call) {
  ++call_depth_;
  try {
    call();
  } catch (const std::exception& e) {
    std::cerr << "brenk-host: a plug-in call failed: " << e.what() << '\n';
  }
  --call_depth_;
  if (call_depth_ == 0) apply_requests();
}

void Kernel::apply_requests() {
  std::vector<Request> pending;
  pending.swap(spare_requests_);
  pending.swap(requests_);  // requests_ keeps the spare's storage
  for (const Request& r : pending) {
    switch (r.kind) {
      case Pending::start:
        begin_process(r.target);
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
  spare_requests_.swap(pending);
}

bool Kernel::begin_process(const ProcessTarget& target) {
  if (state_ != ProcessState::none) return false;
  start_error_.clear();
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
    if (start_error_.empty()) start_error_ = "the process could not be started";
    return false;
  }
  state_ = ProcessState::running;
  return true;
}

void Kernel::user_suspend() {
  if (state_ == ProcessState::running && debugger_) debugger_->request_suspend();
}

void Kernel::user_resume() {
  if (state_ == ProcessState::suspended && debugger_) {
    debugger_->resume();
    state_ = ProcessState::running;
  }
}

void Kernel::deliver(const DebugEvent& event) {
  if (event_listener_) event_listener_(event);
  switch (event.kind) {
    case DebugEvent::Kind::breakpoint:
      state_ = ProcessState::suspended;
      plugin_call([&] { notify(Notification{dbg_bpt, event.thread, event.address, 0}); });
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

bool Kernel::pump_one_event(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!debugger_) return false;
  std::optional<DebugEvent> event =
      deadline ? debugger_->wait_event_until(*deadline) : debugger_->wait_event();
  if (!event) return false;
  deliver(*event);
  return true;
}

}  // namespace brenk
