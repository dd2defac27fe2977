// The functions and variables that the host exports to plug-ins. Each one
// answers from the current kernel; with none installed they answer "nothing".
#include <algorithm>
#include <cstring>

#include "kernel/kernel.hpp"

namespace brenk {
namespace {
Kernel* g_current = nullptr;

// Copies `text` into a caller's buffer of `size` bytes, cut to fit, NUL-terminated.
std::size_t copy_text(const std::string& text, char* buf, std::size_t size) {
  if (!buf || size == 0) return 0;
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return n;
}

// func_t records handed out stay valid until the database changes; the
// plug-in reads them at once, as it would read the host's own.
func_t g_func_answer;

func_t* answer(const func_t* f) {
  if (!f) return nullptr;
  g_func_answer = *f;
  return &g_func_answer;
}
}  // namespace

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

std::intptr_t callui(int request, ...) {
  if (!g_current) return 0;
  va_list args;
  va_start(args, request);
  std::intptr_t result = g_current->request(request, args);
  va_end(args);
  return result;
}

std::size_t get_root_filename(char* buf, std::size_t bufsize) {
  if (!g_current) return brenk::copy_text({}, buf, bufsize);
  return brenk::copy_text(g_current->database().root_filename, buf, bufsize);
}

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
  *out = g_current ? g_current->wall_clock() : brenk::real_wall_clock();
}

}  // extern "C"
