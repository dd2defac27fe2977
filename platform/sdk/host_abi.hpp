// The plug-in ABI of the Brenk host: the types, kernel functions, user-interface
// requests and debugger notifications that a plug-in sees. The host exports every
// function and variable declared here from its executable; a plug-in library is
// linked against them when the host loads it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// An effective address of the database. Addresses are 32-bit.
using ea_t = std::uint32_t;
// "No address" in every query.
inline constexpr ea_t BADADDR = 0xFFFFFFFFu;
using flags_t = std::uint32_t;
using thid_t = int;
using nodeidx_t = std::uint32_t;

// Flag bits of an address, as get_flags_ex answers them.
inline constexpr flags_t MS_CLS = 0x00000600;   // class of the byte
inline constexpr flags_t FF_CODE = 0x00000600;  // the head of an instruction
inline constexpr flags_t FF_DATA = 0x00000400;  // the head of a data item
inline constexpr flags_t FF_TAIL = 0x00000200;  // a byte inside an item
inline constexpr flags_t FF_FUNC = 0x10000000;  // a function starts here

// The plug-in interface version this host speaks.
inline constexpr int IDP_INTERFACE_VERSION = 76;

// What a plug-in's init entry answers.
inline constexpr int PLUGIN_SKIP = 0;  // unload me
inline constexpr int PLUGIN_OK = 1;    // keep me until the end of the session
inline constexpr int PLUGIN_KEEP = 2;  // keep me loaded

// The record every plug-in library exports under the name PLUGIN.
struct plugin_t {
  int version;
  int flags;
  int (*init)();
  void (*term)();
  void (*run)(int arg);
  const char* comment;
  const char* help;
  const char* wanted_name;
  const char* wanted_hotkey;
};

// A function of the database: [start_ea, end_ea).
struct func_t {
  ea_t start_ea;
  ea_t end_ea;
};

// Breakpoint types.
inline constexpr int BPT_SOFT = 4;

// A breakpoint record as getn_bpt fills it.
struct bpt_t {
  ea_t ea;  // the breakpoint's address
  int type;
  int size;
};

// The selected debugger; dbg is null while none is selected.
struct debugger_t {
  const char* name;
};

// Hook types.
inline constexpr int HT_DBG = 2;

// Debugger notifications delivered to HT_DBG hooks, with their arguments.
enum dbg_notification_t : int {
  dbg_process_start = 1,    // no arguments
  dbg_process_exit = 2,     // int exit code
  dbg_process_detach = 4,   // no arguments
  dbg_suspend_process = 11, // no arguments
  dbg_bpt = 12,             // thid_t thread, ea_t breakpoint address
};

// A hook: gets its user data, the notification code and the notification's
// arguments; answers 0.
using hook_cb_t = std::intptr_t(void* user_data, int notification_code, va_list va);

// Requests through callui.
enum ui_request_t : int {
  ui_msg = 23,                     // const char* format, va_list* arguments
  ui_dbg_end_of_requests = 1000,   // no arguments; the host only takes note
  ui_dbg_get_process_state = 1004, // answers 0 no process, -1 suspended, 1 running
  ui_dbg_start_process = 1005,     // const char* path, const char* args, const char* dir
  ui_dbg_suspend_process = 1007,   // no arguments
  ui_dbg_continue_process = 1009,  // no arguments
  ui_dbg_get_bpt_qty = 1028,       // answers the number of breakpoints
  ui_dbg_getn_bpt = 1029,          // int index, bpt_t* out; answers 1 when filled
  ui_dbg_add_bpt = 1031,           // ea_t address, ea_t size, int type; answers 1 on success
  ui_dbg_del_bpt = 1034,           // ea_t address; answers 1 on success
};

// The node that holds the input file's path.
inline constexpr nodeidx_t ROOT_NODE_INDEX = 0xFF000001u;

// The time of day with milliseconds, as the operating system's clock gives it.
struct host_timeb {
  std::int64_t time;       // seconds since 1970-01-01 00:00:00 UTC
  std::uint16_t millitm;   // milliseconds of that second
  std::int16_t timezone;   // minutes west of UTC of the zone's standard time
  std::int16_t dstflag;    // 1 while daylight saving time is in effect
};

extern "C" {

// The user interface: one entry taking a request code and its arguments.
std::intptr_t callui(int request, ...);

// The selected debugger, or null.
extern debugger_t* dbg;
// The netnode that keeps the input file's path.
extern const nodeidx_t RootNode;

std::size_t get_root_filename(char* buf, std::size_t bufsize);
std::intptr_t netnode_valstr(nodeidx_t node, char* buf, std::size_t bufsize);
// The host's directory `subdir` (for example "plugins"); the text lives as long as the host.
const char* idadir(const char* subdir);

std::size_t get_func_qty();
func_t* getn_func(std::size_t n);
func_t* get_func(ea_t ea);
// Copies the name of the function that starts at ea into buf; null when none is known.
char* get_func_name(ea_t ea, char* buf, std::size_t bufsize);

ea_t next_head(ea_t ea, ea_t maxea);
flags_t get_flags_ex(ea_t ea, int how);

ea_t get_first_cref_to(ea_t to);
ea_t get_next_cref_to(ea_t to, ea_t current);
ea_t get_first_cref_from(ea_t from);
ea_t get_next_cref_from(ea_t from, ea_t current);

bool hook_to_notification_point(int hook_type, hook_cb_t* cb, void* user_data);
int unhook_from_notification_point(int hook_type, hook_cb_t* cb, void* user_data);

// The operating system's wall clock, as the host answers it.
void host_ftime(host_timeb* out);

}  // extern "C"
