// The functions and variables that the host exports to plug-ins. Each one
// answers from the current kernel; with none installed they answer "nothing".
#include "kernel/kernel_exports.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/wall_clock.hpp"

namespace brenk {
namespace {
// Not owned: whoever installs a kernel with set_current_kernel must take it out again before
// destroying it. Null means none is installed, and the exported functions below test for that
// first.
Kernel* g_current = nullptr;

// Copies `text` into a caller's buffer of `size` bytes, cut to fit, NUL-terminated.
std::size_t copy_text(const std::string& text, char* buf, std::size_t size) {
  // The zero-size test has to come first, or `size - 1` would wrap to a huge count. One byte is
  // kept for the NUL: "program" into a 5-byte buffer leaves "prog" and returns 4, the length
  // without the NUL.
  if (!buf || size == 0) return 0;
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return n;
}

// func_t records handed out stay valid until the database changes; the
// plug-in reads them at once, as it would read the host's own.
func_t g_func_answer;

// getn_func and get_func share this one record, so the next one found overwrites what an earlier
// pointer shows. Being a copy, it also keeps a plug-in's writes out of the database. Null passes
// through as "no such function".
func_t* answer(const func_t* f) {
  if (!f) return nullptr;
  g_func_answer = *f;
  return &g_func_answer;
}

// Turns plain arguments into the va_list that a hook expects. The list ends as soon as the hook
// returns, so a hook must read its arguments during the call.
std::intptr_t call_with(hook_cb_t* cb, void* user_data, int code, ...) {
  va_list va;
  va_start(va, code);
  std::intptr_t result = cb(user_data, code, va);
  va_end(va);
  return result;
}

// The text of a printf-style message.
std::string format_message(const char* format, va_list* format_args) {
  // vsnprintf uses up the list it is given, so the measuring and the writing pass each get a fresh
  // copy and the caller's list stays unread.
  va_list copy;
  va_copy(copy, *format_args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Negative is a formatting error and 0 an empty message; both come back as empty text, which
  // ui_msg does not send on.
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  va_copy(copy, *format_args);
  // The extra byte is for the NUL, which lands on the string's own terminator: "%d hits" with 12
  // measures 7, so the buffer has 7 characters and this call is given 8.
  std::vsnprintf(text.data(), text.size() + 1, format, copy);
  va_end(copy);
  return text;
}

// Out of line: callui, which also answers the continue after every hit, keeps a
// small frame.
[[gnu::noinline]] std::intptr_t request(Kernel& kernel, int code, va_list args) {
  switch (code) {
    case ui_msg: {
      const char* format = va_arg(args, const char*);
      va_list* format_args = va_arg(args, va_list*);
      if (!format || !format_args) return 0;
      std::string text = format_message(format, format_args);
      if (text.empty()) return 0;
      kernel.message(text);
      return static_cast<std::intptr_t>(text.size());
    }
    case ui_dbg_get_process_state:
      return kernel.process_state_code();
    case ui_dbg_start_process: {
      const char* path = va_arg(args, const char*);
      const char* argv = va_arg(args, const char*);
      const char* dir = va_arg(args, const char*);
      kernel.ask_start(path ? path : "", argv ? argv : "", dir ? dir : "");
      return 1;
    }
    case ui_dbg_suspend_process:
      kernel.ask_suspend();
      return 1;
    case ui_dbg_continue_process:
      kernel.ask_continue();
      return 1;
    case ui_dbg_get_bpt_qty:
      return static_cast<std::intptr_t>(kernel.breakpoint_count());
    case ui_dbg_getn_bpt: {
      int n = va_arg(args, int);
      bpt_t* out = va_arg(args, bpt_t*);
      if (!out || n < 0) return 0;
      std::optional<ea_t> ea = kernel.breakpoint_at(static_cast<std::size_t>(n));
      if (!ea) return 0;
      *out = bpt_t{*ea, BPT_SOFT, 1};
      return 1;
    }
    case ui_dbg_add_bpt: {
      ea_t ea = va_arg(args, ea_t);
      ea_t size = va_arg(args, ea_t);
      int type = va_arg(args, int);
      return kernel.ask_add_breakpoint(ea, size, type) ? 1 : 0;
    }
    case ui_dbg_del_bpt: {
      ea_t ea = va_arg(args, ea_t);
      return kernel.ask_del_breakpoint(ea) ? 1 : 0;
    }
    case ui_dbg_end_of_requests:
      kernel.end_of_requests();
      return 0;
    default:
      return 0;
  }
}
}  // namespace

std::intptr_t call_breakpoint_hook(hook_cb_t* cb, void* user_data, thid_t thread, ea_t address) {
#if defined(__x86_64__) && defined(__linux__)
  // Every hit of a run comes through here: its va_list is built in place of
  // a variadic call's. On x86-64 (System V) a list whose register slots are
  // all marked used reads each argument from its overflow area, one 8-byte
  // slot after another: the same arguments as a variadic call would pass.
  struct ListTag {
    unsigned gp_offset;       // past the 6 general registers' slots
    unsigned fp_offset;       // past the 8 vector registers' slots
    void* overflow_arg_area;  // the arguments
    void* reg_save_area;      // not read
  };
  static_assert(sizeof(va_list) == sizeof(ListTag));
  std::uint64_t slots[2] = {static_cast<std::uint32_t>(thread), address};
  // Stored field by field where the list lies (a record built apart and
  // copied in whole would be read back through a stall).
  va_list args;
  auto* list = reinterpret_cast<unsigned char*>(&args);
  const std::uint64_t offsets = std::uint64_t{6 * 8} | std::uint64_t{6 * 8 + 8 * 16} << 32;
  void* const areas[2] = {slots, nullptr};
  static_assert(offsetof(ListTag, fp_offset) == 4 && offsetof(ListTag, overflow_arg_area) == 8);
  std::memcpy(list, &offsets, 8);
  std::memcpy(list + offsetof(ListTag, overflow_arg_area), &areas[0], 8);
  std::memcpy(list + offsetof(ListTag, reg_save_area), &areas[1], 8);
  return cb(user_data, dbg_bpt, args);
#else
  return call_with(cb, user_data, dbg_bpt, thread, address);
#endif
}

std::intptr_t call_hook(hook_cb_t* cb, void* user_data, const Notification& n) {
  switch (n.code) {
    case dbg_bpt:
      return call_breakpoint_hook(cb, user_data, n.thread, n.address);
    case dbg_process_exit:
      return call_with(cb, user_data, n.code, n.exit_code);
    default:
      return call_with(cb, user_data, n.code);
  }
}

namespace {
// Stored as two whole words: the caller reads its record back at once, and
// a word read over the fields stored one by one waits for all of them
// (measured: a quarter of the time of a recorded hit's delivery).
void store_whole(host_timeb* out, const host_timeb& answer) {
  static_assert(sizeof(host_timeb) == 2 * sizeof(std::uint64_t));
  std::uint64_t words[2];
  std::memcpy(words, &answer, sizeof words);
  std::memcpy(out, words, sizeof words);
}

[[gnu::noinline]] void store_worked_out_clock(host_timeb* out) {
  store_whole(out, g_current ? g_current->wall_clock() : real_wall_clock());
}
}  // namespace

// Sets `dbg` along with the kernel, to null when no debugger is selected. `dbg` is a plain
// variable, so a debugger selected later shows in it only once it is set again.
void set_current_kernel(Kernel* kernel) {
  g_current = kernel;
  ::dbg = kernel ? kernel->debugger_record() : nullptr;
}

Kernel* current_kernel() { return g_current; }

}  // namespace brenk

using brenk::g_current;

extern "C" {

debugger_t* dbg = nullptr;
const nodeidx_t RootNode = ROOT_NODE_INDEX;

// callui's two ways. The continue, the request after every hit, reads no
// argument.
[[gnu::used, gnu::externally_visible]] std::intptr_t brenk_callui_continue() {
  if (!g_current) return 0;
  g_current->ask_continue();
  return 1;
}

#if defined(__x86_64__) && defined(__linux__)
// callui itself only chooses: a variadic function stores its argument
// registers before its first test, and the continue after every hit would
// pay for that. Both ways get callui's own arguments, untouched. (endbr64,
// a no-op elsewhere, marks it a target of indirect branches, as the
// compiler's own functions are with control-flow protection.) Elsewhere the
// variadic way is callui itself.
#define BRENK_CALLUI_REQUEST brenk_callui_request
static_assert(ui_dbg_continue_process == 0x3f1);
asm(R"(
    .text
    .globl callui
    .type callui, @function
    .p2align 4
callui:
    .cfi_startproc
    endbr64
    cmpl $0x3f1, %edi
    je brenk_callui_continue
    jmp brenk_callui_request
    .cfi_endproc
    .size callui, . - callui
)");
#else
#define BRENK_CALLUI_REQUEST callui
#endif

[[gnu::used, gnu::externally_visible]] std::intptr_t BRENK_CALLUI_REQUEST(int request, ...) {
  if (request == ui_dbg_continue_process) return brenk_callui_continue();
  if (!g_current) return 0;
  va_list args;
  va_start(args, request);
  std::intptr_t result = brenk::request(*g_current, request, args);
  va_end(args);
  return result;
}
#undef BRENK_CALLUI_REQUEST

std::size_t get_root_filename(char* buf, std::size_t bufsize) {
  // With no kernel the caller still gets an empty, terminated string if its buffer has room for
  // one.
  if (!g_current) return brenk::copy_text({}, buf, bufsize);
  return brenk::copy_text(g_current->database().root_filename, buf, bufsize);
}

// Only the root node has a value here, the input file's path. The result is the copied length, or
// -1 for another node, in which case `buf` is not touched.
std::intptr_t netnode_valstr(nodeidx_t node, char* buf, std::size_t bufsize) {
  if (!g_current || node != ROOT_NODE_INDEX) return -1;
  return static_cast<std::intptr_t>(
      brenk::copy_text(g_current->database().input_file_path, buf, bufsize));
}

const char* idadir(const char* subdir) { return g_current ? g_current->idadir(subdir) : ""; }

std::size_t get_func_qty() { return g_current ? g_current->database().function_count() : 0; }

func_t* getn_func(std::size_t n) {
  return g_current ? brenk::answer(g_current->database().function_at(n)) : nullptr;
}

func_t* get_func(ea_t ea) {
  return g_current ? brenk::answer(g_current->database().function_containing(ea)) : nullptr;
}

char* get_func_name(ea_t ea, char* buf, std::size_t bufsize) {
  if (!g_current || !buf || bufsize == 0) return nullptr;
  const std::string* name = g_current->database().function_name(ea);
  if (!name) return nullptr;
  brenk::copy_text(*name, buf, bufsize);
  return buf;
}

ea_t next_head(ea_t ea, ea_t maxea) {
  return g_current ? g_current->database().next_head(ea, maxea) : BADADDR;
}

flags_t get_flags_ex(ea_t ea, int) { return g_current ? g_current->database().flags(ea) : 0; }

namespace {
ea_t first_of(std::span<const ea_t> refs) { return refs.empty() ? BADADDR : refs.front(); }
// The walk keeps no state: the caller passes back the last address and gets its successor. With
// 10, 20, 30 listed, 10 gives 20, while 30 or an unlisted 15 gives BADADDR. It relies on each
// address being listed once, since the search stops at the first match.
ea_t after(std::span<const ea_t> refs, ea_t current) {
  auto it = std::find(refs.begin(), refs.end(), current);
  if (it == refs.end() || ++it == refs.end()) return BADADDR;
  return *it;
}
}  // namespace

ea_t get_first_cref_to(ea_t to) {
  return g_current ? first_of(g_current->database().crefs_to(to)) : BADADDR;
}
ea_t get_next_cref_to(ea_t to, ea_t current) {
  return g_current ? after(g_current->database().crefs_to(to), current) : BADADDR;
}
ea_t get_first_cref_from(ea_t from) {
  return g_current ? first_of(g_current->database().crefs_from(from)) : BADADDR;
}
ea_t get_next_cref_from(ea_t from, ea_t current) {
  return g_current ? after(g_current->database().crefs_from(from), current) : BADADDR;
}

bool hook_to_notification_point(int hook_type, hook_cb_t* cb, void* user_data) {
  return g_current && g_current->hook(hook_type, cb, user_data);
}

int unhook_from_notification_point(int hook_type, hook_cb_t* cb, void* user_data) {
  return g_current && g_current->unhook(hook_type, cb, user_data) ? 1 : 0;
}

void host_ftime(host_timeb* out) {
  if (!out) return;
  // The answer of a recorded hit in the millisecond of the one before (most
  // of a run's), without a frame; any other is worked out out of line.
  const host_timeb* kept = g_current ? g_current->kept_wall_clock() : nullptr;
  if (kept) {
    brenk::store_whole(out, *kept);
  } else {
    brenk::store_worked_out_clock(out);
  }
}

}  // extern "C"
