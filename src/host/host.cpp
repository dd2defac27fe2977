/*
 * Forwards the plug-in's calls to the host's own API and translates at the boundary: flag masks
 * become booleans, process-state numbers and notification codes become enums, and a breakpoint
 * record shrinks to its address. Nothing here keeps state between calls. Debugger control goes
 * through callui, a variadic call, so the type of each argument must be exactly what the request
 * reads.
 */
#include "host/host.hpp"

namespace brenk::host {

// The leading :: picks the host's function; without it, this wrapper would call itself.
void get_root_filename(char* buf, std::size_t size) { ::get_root_filename(buf, size); }
void get_input_file_path(char* buf, std::size_t size) { ::netnode_valstr(RootNode, buf, size); }
const char* plugins_directory() { return ::idadir("plugins"); }

std::size_t get_func_qty() { return ::get_func_qty(); }
const func_t* getn_func(std::size_t n) { return ::getn_func(n); }
const func_t* get_func(ea_t ea) { return ::get_func(ea); }
const char* get_func_name(ea_t start, char* buf, std::size_t size) {
  return ::get_func_name(start, buf, size);
}

ea_t next_head(ea_t ea) { return ::next_head(ea, BADADDR); }
flags_t get_flags(ea_t ea) { return ::get_flags_ex(ea, 0); }
// The class is a field of more than one bit, so the masked value is compared whole: flags of 0x200
// are non-zero under the mask 0x600, yet are not code.
bool is_code(flags_t flags) { return (flags & MS_CLS) == FF_CODE; }
bool is_function_start(flags_t flags) { return is_code(flags) && (flags & FF_FUNC) != 0; }

ea_t get_first_cref_to(ea_t to) { return ::get_first_cref_to(to); }
ea_t get_next_cref_to(ea_t to, ea_t current) { return ::get_next_cref_to(to, current); }
ea_t get_first_cref_from(ea_t from) { return ::get_first_cref_from(from); }
ea_t get_next_cref_from(ea_t from, ea_t current) { return ::get_next_cref_from(from, current); }

void msg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ::callui(ui_msg, format, &args);
  // Ended only after callui returns, because the host was given a pointer to the list.
  va_end(args);
}

bool debugger_selected() { return ::dbg != nullptr; }

ProcessState get_process_state() {
  switch (::callui(ui_dbg_get_process_state)) {
    case 0: return ProcessState::none;
    case -1: return ProcessState::suspended;
    // Anything but 0 and -1, such as 1, counts as running.
    default: return ProcessState::running;
  }
}

void start_process(const char* path, const char* args, const char* dir) {
  ::callui(ui_dbg_start_process, path, args, dir);
}
void suspend_process() { ::callui(ui_dbg_suspend_process); }
void continue_process() { ::callui(ui_dbg_continue_process); }

std::uint32_t get_bpt_qty() { return static_cast<std::uint32_t>(::callui(ui_dbg_get_bpt_qty)); }

bool getn_bpt(std::uint32_t n, ea_t& address) {
  bpt_t record{};
  // On a zero answer `address` keeps the caller's value.
  if (::callui(ui_dbg_getn_bpt, static_cast<int>(n), &record) == 0) return false;
  address = record.ea;
  return true;
}

void add_software_bpt(ea_t ea) { ::callui(ui_dbg_add_bpt, ea, ea_t{0}, BPT_SOFT); }
void del_bpt(ea_t ea) { ::callui(ui_dbg_del_bpt, ea); }
void end_of_requests() { ::callui(ui_dbg_end_of_requests); }

bool hook_debugger(hook_cb_t* handler, void* user_data) {
  return ::hook_to_notification_point(HT_DBG, handler, user_data);
}
void unhook_debugger(hook_cb_t* handler, void* user_data) {
  ::unhook_from_notification_point(HT_DBG, handler, user_data);
}

Notification read_notification(int code, va_list args) {
  switch (code) {
    // The thread id precedes the address in the argument list and has to be consumed first, or the
    // address would be read from the wrong place.
    case dbg_bpt: {
      (void)va_arg(args, thid_t);
      ea_t address = va_arg(args, ea_t);
      return {Notification::Kind::breakpoint, address};
    }
    case dbg_suspend_process: return {Notification::Kind::suspended, 0};
    case dbg_process_exit: return {Notification::Kind::process_exit, 0};
    default: return {Notification::Kind::other, 0};
  }
}

host_timeb wall_clock() {
  host_timeb now{};
  ::host_ftime(&now);
  return now;
}

}  // namespace brenk::host
