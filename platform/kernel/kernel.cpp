#include "kernel/kernel.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "common/hex.hpp"
#include "common/json_quote.hpp"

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
  return true;
}

bool Kernel::del_breakpoint(ea_t ea) {
  auto it = breakpoints_.find(ea);
  if (it == breakpoints_.end()) return false;
  if (state_ != ProcessState::none && debugger_) debugger_->remove_breakpoint(ea);
  breakpoints_.erase(it);
  breakpoint_list_valid_ = false;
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

void Kernel::notify(int code, ...) {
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
    va_list va;
    va_start(va, code);
    h.cb(h.user_data, code, va);
    va_end(va);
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

std::intptr_t Kernel::request(int code, va_list args) {
  switch (code) {
    case ui_msg: {
      const char* format = va_arg(args, const char*);
      va_list* format_args = va_arg(args, va_list*);
      if (!format || !format_args) return 0;
      va_list copy;
      va_copy(copy, *format_args);
      int n = std::vsnprintf(nullptr, 0, format, copy);
      va_end(copy);
      if (n <= 0) return 0;
      std::string text(static_cast<std::size_t>(n), '\0');
      va_copy(copy, *format_args);
      std::vsnprintf(text.data(), text.size() + 1, format, copy);
      va_end(copy);
      message(text);
      return n;
    }
    case ui_dbg_get_process_state:
      trace("get_process_state");
      return state_ == ProcessState::none ? 0 : state_ == ProcessState::suspended ? -1 : 1;
    case ui_dbg_start_process: {
      const char* path = va_arg(args, const char*);
      const char* argv = va_arg(args, const char*);
      const char* dir = va_arg(args, const char*);
      Request r{Pending::start, path ? path : "", argv ? argv : "", dir ? dir : ""};
      trace("start_process " + json_quote(r.path) + " " + json_quote(r.args) + " " +
            json_quote(r.dir));
      requests_.push_back(std::move(r));
      return 1;
    }
    case ui_dbg_suspend_process:
      trace("suspend_process");
      requests_.push_back(Request{Pending::suspend, {}, {}, {}});
      return 1;
    case ui_dbg_continue_process:
      trace("continue_process");
      requests_.push_back(Request{Pending::resume, {}, {}, {}});
      return 1;
    case ui_dbg_get_bpt_qty:
      return static_cast<std::intptr_t>(breakpoints_.size());
    case ui_dbg_getn_bpt: {
      int n = va_arg(args, int);
      bpt_t* out = va_arg(args, bpt_t*);
      const std::vector<ea_t>& list = breakpoints();
      if (!out || n < 0 || static_cast<std::size_t>(n) >= list.size()) return 0;
      *out = bpt_t{list[static_cast<std::size_t>(n)], BPT_SOFT, 1};
      return 1;
    }
    case ui_dbg_add_bpt: {
      ea_t ea = va_arg(args, ea_t);
      ea_t size = va_arg(args, ea_t);
      int type = va_arg(args, int);
      if (tracing())
        trace("add_bpt " + hex(ea) + " " + std::to_string(size) + " " + std::to_string(type));
      return add_breakpoint(ea) ? 1 : 0;
    }
    case ui_dbg_del_bpt: {
      ea_t ea = va_arg(args, ea_t);
      if (tracing()) trace("del_bpt " + hex(ea));
      return del_breakpoint(ea) ? 1 : 0;
    }
    case ui_dbg_end_of_requests:
      trace("request 1000");
      return 0;
    default:
      return 0;
  }
}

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
        if (state_ == ProcessState::none) start(r.path, r.args, r.dir);
        break;
      case Pending::suspend:
        if (state_ == ProcessState::running && debugger_) debugger_->request_suspend();
        break;
      case Pending::resume:
        if (state_ == ProcessState::suspended && debugger_) {
          debugger_->resume();
          state_ = ProcessState::running;
        }
        break;
    }
  }
  pending.clear();
  spare_requests_.swap(pending);
}

bool Kernel::start(const std::string& path, const std::string& args, const std::string& dir) {
  start_error_.clear();
  if (!debugger_ && debugger_factory_) select_debugger(debugger_factory_());
  if (!debugger_) {
    start_error_ = "no debugger is selected";
    return false;
  }
  if (!debugger_->start(path, args, dir, breakpoints(), start_error_)) {
    if (start_error_.empty()) start_error_ = "the process could not be started";
    return false;
  }
  state_ = ProcessState::running;
  return true;
}

bool Kernel::user_start(const std::string& path, const std::string& args, const std::string& dir) {
  if (state_ != ProcessState::none) return false;
  return start(path, args, dir);
}

bool Kernel::user_attach(int pid) {
  if (state_ != ProcessState::none) return false;
  start_error_.clear();
  if (!debugger_ && debugger_factory_) select_debugger(debugger_factory_());
  if (!debugger_) {
    start_error_ = "no debugger is selected";
    return false;
  }
  if (!debugger_->attach(pid, breakpoints(), start_error_)) return false;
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
  switch (event.kind) {
    case DebugEvent::Kind::breakpoint:
      state_ = ProcessState::suspended;
      plugin_call([&] { notify(dbg_bpt, event.thread, event.address); });
      break;
    case DebugEvent::Kind::suspended:
      state_ = ProcessState::suspended;
      plugin_call([&] { notify(dbg_suspend_process); });
      break;
    case DebugEvent::Kind::exited:
      state_ = ProcessState::none;
      plugin_call([&] { notify(dbg_process_exit, event.exit_code); });
      break;
    case DebugEvent::Kind::detached:
      state_ = ProcessState::none;
      plugin_call([&] { notify(dbg_process_detach); });
      break;
  }
}

bool Kernel::pump_one_event() {
  if (!debugger_) return false;
  std::optional<DebugEvent> event = debugger_->wait_event();
  if (!event) return false;
  deliver(*event);
  return true;
}

bool Kernel::pump_one_event_until(std::chrono::steady_clock::time_point deadline) {
  if (!debugger_) return false;
  std::optional<DebugEvent> event = debugger_->wait_event_until(deadline);
  if (!event) return false;
  deliver(*event);
  return true;
}

}  // namespace brenk
