// The host's kernel: the database, the breakpoint list, the selected debugger
// and the process state, the debugger hooks, the message window and the
// plug-in's requests. Single-threaded: every plug-in call and notification
// runs on the caller's thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host_abi.hpp"
#include "kernel/breakpoint_set.hpp"
#include "kernel/database.hpp"
#include "kernel/debugger.hpp"

namespace brenk {

// What a process is started from, or attached to.
struct ProcessTarget {
  // Start: the program, its argument text and its start directory (empty: the
  // current one).
  std::string path, args, dir;
  // Attach to this running process instead of starting one.
  std::optional<int> attach_pid;
};

// One debugger notification as the kernel sends it to the hooks; which fields
// count depends on the code (dbg_bpt: thread and address; dbg_process_exit:
// exit_code).
struct Notification {
  int code = 0;
  thid_t thread = 0;
  ea_t address = 0;
  int exit_code = 0;
};

class Kernel {
 public:
  explicit Kernel(Database db);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  Database& database() { return db_; }
  const Database& database() const { return db_; }

  // --- settings of the session -------------------------------------------
  // The host directory: idadir("plugins") answers `dir`/plugins.
  void set_idadir(std::string dir) { idadir_ = std::move(dir); }
  const std::string& idadir_root() const { return idadir_; }
  // Where `msg` output goes (default: standard output, flushed per message).
  void set_message_sink(std::function<void(std::string_view)> sink) {
    message_sink_ = std::move(sink);
  }
  // One line per plug-in request; null for none.
  void set_trace(std::ostream* trace) { trace_ = trace; }
  // The wall clock the plug-in reads, outside recorded hits (see wall_clock).
  void set_clock(std::function<host_timeb()> clock) { clock_ = std::move(clock); }
  // Makes the debugger that start_process selects when none is selected.
  void set_debugger_factory(std::function<std::unique_ptr<Debugger>()> factory) {
    debugger_factory_ = std::move(factory);
  }
  // Told of every answer of the wall clock the plug-in reads, with the same
  // moment in nanoseconds of the real-time clock (a recorded hit's time, or
  // the clock read just after).
  void set_clock_listener(std::function<void(const host_timeb&, std::int64_t)> listener) {
    clock_listener_ = std::move(listener);
  }
  // Told of every debugger event just before the hooks get it; with `hits`
  // false, of every event but the breakpoint hits, which come by the million.
  void set_event_listener(std::function<void(const DebugEvent&)> listener, bool hits = true) {
    event_listener_ = std::move(listener);
    event_listener_hits_ = hits;
  }
  // Told how many breakpoint hits have been delivered in all: after each hit
  // delivered alone, and after each batch of ready hits.
  void set_hit_count_listener(std::function<void(std::uint64_t)> listener) {
    hit_count_listener_ = std::move(listener);
  }
  // Told the number of breakpoints after each one added or deleted.
  void set_breakpoint_listener(std::function<void(std::size_t)> listener) {
    breakpoint_listener_ = std::move(listener);
  }
  // Addresses where adding a breakpoint fails.
  void refuse_breakpoint_at(ea_t ea) { refused_.push_back(ea); }

  // --- the debugger and the process ----------------------------------------
  void select_debugger(std::unique_ptr<Debugger> debugger);
  Debugger* debugger() { return debugger_.get(); }
  // What the exported `dbg` points to while this kernel is current.
  debugger_t* debugger_record() { return debugger_ ? &debugger_record_ : nullptr; }
  ProcessState process_state() const { return state_; }
  // The error of the last start that failed, empty otherwise.
  const std::string& start_error() const { return start_error_; }
  // The last start failed because the program cannot be executed.
  bool start_error_is_bad_program() const {
    return !start_error_.empty() && debugger_ && debugger_->start_failed_on_bad_program();
  }
  // Sets the state without telling anybody: a scenario's initial state.
  void set_process_state(ProcessState state) { state_ = state; }

  // --- breakpoints (kept in the database, ascending) ------------------------
  bool add_breakpoint(ea_t ea);
  bool del_breakpoint(ea_t ea);
  bool has_breakpoint(ea_t ea) const;
  // Every breakpoint, ascending; valid until the next change.
  const std::vector<ea_t>& breakpoints() const;

  // --- hooks ------------------------------------------------------------------
  bool hook(int hook_type, hook_cb_t* cb, void* user_data);
  bool unhook(int hook_type, hook_cb_t* cb, void* user_data);
  std::size_t hook_count() const { return hooks_.size(); }

  // --- the plug-in's requests (the exported callui decodes them) ------------
  // The text of one message to the message window.
  void message(std::string_view text) const;
  // 0: no process, -1: suspended, 1: running.
  int process_state_code();
  // Start, suspend and continue take effect when the outermost plug-in call
  // returns (see plugin_call).
  void ask_start(std::string path, std::string args, std::string dir);
  void ask_suspend();
  void ask_continue() {
    // The request of every hit. During a ready hit, with nothing asked
    // before it and no trace, it is only noted: the program never stopped.
    if (ready_hit_ && !continue_noted_ && requests_.empty() && !tracing()) {
      continue_noted_ = true;
      return;
    }
    ask_continue_in_turn();
  }
  std::size_t breakpoint_count() const { return breakpoints_.size(); }
  // The `n`-th breakpoint in ascending order, or nullopt past the end.
  std::optional<ea_t> breakpoint_at(std::size_t n) const;
  // As add_breakpoint / del_breakpoint, traced as the plug-in's requests.
  bool ask_add_breakpoint(ea_t ea, ea_t size, int type);
  bool ask_del_breakpoint(ea_t ea);
  void end_of_requests();

  // What the plug-in reads as the present: the clock set with set_clock (by
  // default the machine's), except while a hit that the program recorded
  // earlier is delivered: then the time it was recorded at.
  host_timeb wall_clock() const {
    if (const host_timeb* kept = kept_wall_clock()) return *kept;
    return computed_wall_clock();
  }
  // wall_clock() when its answer is the one kept: a recorded hit in the
  // millisecond of the one before, nobody listening (the answer kept whole:
  // built field by field, it would be read back through a stall). Else null.
  const host_timeb* kept_wall_clock() const {
    if (recorded_ns_ != 0 &&
        static_cast<std::uint64_t>(recorded_ns_) - static_cast<std::uint64_t>(answered_from_ns_) <
            1'000'000 &&
        !clock_listener_) {
      return &answered_;
    }
    return nullptr;
  }
  const char* idadir(const char* subdir);

  // Runs a plug-in call (run, a notification). Process requests made inside it
  // take effect when the outermost call returns. A call that throws is
  // reported on standard error.
  template <class Call>
  void plugin_call(Call&& call) {
    ++call_depth_;
    try {
      call();
    } catch (const std::exception& e) {
      report_failed_call(e);
    }
    --call_depth_;
    if (call_depth_ == 0 && !requests_.empty()) apply_requests();
  }

  // --- what the user and the debugged program do ---------------------------
  // Delivers an event of the debugger to every hook, then carries out the
  // requests the hooks made. A breakpoint event leaves the process suspended
  // unless a hook asked to continue it.
  void deliver(const DebugEvent& event);
  // Starts the process, or attaches to a running one, when there is none;
  // selects a debugger first when none is. False when it fails (start_error
  // says why) or a process exists already.
  bool begin_process(const ProcessTarget& target);
  // The user suspends a running process; the suspension is delivered as it comes.
  void user_suspend();
  // The user continues a suspended process.
  void user_resume();
  // Waits for the debugger's next event (until `deadline`, when given) and
  // delivers it; false when none came.
  bool pump_one_event(std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // Delivers the hits recorded inside the program that the debugger has ready
  // (Debugger::take_ready_hits), each as deliver() would, without waiting,
  // and continues each one no hook continued, as the user would: the program
  // never stopped for them. A hit whose breakpoint was deleted meanwhile is
  // not delivered.
  void deliver_ready_hits();

 private:
  struct Hook {
    std::uint64_t id;
    int type;
    hook_cb_t* cb;
    void* user_data;
  };
  enum class Pending { start, suspend, resume };

  void notify(const Notification& notification);
  // notify() of dbg_bpt, the notification of every hit.
  void notify_hit(thid_t thread, ea_t address);
  // Calls call(cb, user_data) for each HT_DBG hook, as notify() does.
  template <class Call>
  void for_each_debugger_hook(Call&& call);
  // A ready hit (see deliver_ready_hits), delivered as deliver() would and
  // continued: the breakpoint case of deliver() without its other cases.
  void deliver_ready_hit(const DebugEvent& hit);
  void ask_continue_in_turn();
  // Adds a request after the ones before it, a noted continue first.
  void push_request(Pending request);
  host_timeb computed_wall_clock() const;
  void apply_requests();
  static void report_failed_call(const std::exception& e);
  bool tracing() const { return trace_ != nullptr; }
  void trace(std::string_view line) const;

  Database db_;
  std::string idadir_;
  std::string idadir_answer_;
  std::function<void(std::string_view)> message_sink_;
  std::ostream* trace_ = nullptr;
  std::function<host_timeb()> clock_;
  std::function<void(const host_timeb&, std::int64_t)> clock_listener_;
  // While a recorded hit is delivered: when it was recorded (CLOCK_REALTIME
  // nanoseconds); 0 otherwise.
  std::int64_t recorded_ns_ = 0;
  // The last answer made for a recorded hit, and the first nanosecond of its
  // millisecond: hits come many to a millisecond.
  mutable host_timeb answered_{};
  mutable std::int64_t answered_from_ns_ = std::numeric_limits<std::int64_t>::max() - 1'000'000;
  std::function<void(const DebugEvent&)> event_listener_;
  bool event_listener_hits_ = true;
  std::function<void(std::uint64_t)> hit_count_listener_;
  std::uint64_t hits_delivered_ = 0;
  std::function<void(std::size_t)> breakpoint_listener_;
  std::function<std::unique_ptr<Debugger>()> debugger_factory_;
  std::unique_ptr<Debugger> debugger_;
  debugger_t debugger_record_{};
  ProcessState state_ = ProcessState::none;
  std::string start_error_;
  // The plug-in's walk adds a whole program's breakpoints in ascending order,
  // and the finish step deletes them in ascending order.
  BreakpointSet breakpoints_;
  std::vector<ea_t> refused_;
  std::vector<Hook> hooks_;  // ascending id: hooked at the back, ids never reused
  std::uint64_t next_hook_id_ = 1;
  std::uint64_t hooks_version_ = 0;  // changes with every hook and unhook
  // The requests not yet applied, in order, and the targets of the starts
  // among them, in the same order. The spare keeps its storage from one
  // plug-in call to the next: a breakpoint hit is a call with a request.
  std::vector<Pending> requests_;
  std::vector<Pending> spare_requests_;
  std::vector<ProcessTarget> start_targets_;
  int call_depth_ = 0;
  // Breakpoints deleted so far.
  std::uint64_t deletions_ = 0;
  // A ready hit is being delivered: continuing it asks nothing of the debugger.
  bool ready_hit_ = false;
  // The ready hit being delivered asked to continue, before any other request
  // (see ask_continue): requests_ holds what was asked after it.
  bool continue_noted_ = false;
};

}  // namespace brenk
