// The plug-in's thin layer over the host: the one place that knows the host's
// request codes, notification codes and flag masks. Every other part of the
// plug-in talks to the host through these functions. Answers of the host that
// the plug-in does not use are not returned.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "host_abi.hpp"

namespace brenk::host {

// --- the database -----------------------------------------------------------
void get_root_filename(char* buf, std::size_t size);
// The input file's full path, from the root node.
void get_input_file_path(char* buf, std::size_t size);
// The host's plug-in directory.
const char* plugins_directory();

std::size_t get_func_qty();
const func_t* getn_func(std::size_t n);
const func_t* get_func(ea_t ea);
// The host's name of the function that starts at `start`, or null.
const char* get_func_name(ea_t start, char* buf, std::size_t size);

ea_t next_head(ea_t ea);
flags_t get_flags(ea_t ea);
// A code head: flags masked with 0x600 equal 0x600.
bool is_code(flags_t flags);
// A code head where a function starts.
bool is_function_start(flags_t flags);

ea_t get_first_cref_to(ea_t to);
ea_t get_next_cref_to(ea_t to, ea_t current);
ea_t get_first_cref_from(ea_t from);
ea_t get_next_cref_from(ea_t from, ea_t current);

// --- the message window -------------------------------------------------------
void msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- the debugger -------------------------------------------------------------
bool debugger_selected();
enum class ProcessState { none, suspended, running };
ProcessState get_process_state();
void start_process(const char* path, const char* args, const char* dir);
void suspend_process();
void continue_process();
std::uint32_t get_bpt_qty();
// The address of breakpoint number n; false when the host filled no record.
bool getn_bpt(std::uint32_t n, ea_t& address);
void add_software_bpt(ea_t ea);
void del_bpt(ea_t ea);
// The request that ends the finish step's breakpoint removal.
void end_of_requests();

// --- debugger notifications --------------------------------------------------
bool hook_debugger(hook_cb_t* handler, void* user_data);
void unhook_debugger(hook_cb_t* handler, void* user_data);

struct Notification {
  enum class Kind { breakpoint, suspended, process_exit, other };
  Kind kind;
  ea_t address;  // breakpoint: where the process stopped
};
// Reads a debugger notification's code and the arguments the plug-in uses.
Notification read_notification(int code, va_list args);

// --- the operating system ---------------------------------------------------
host_timeb wall_clock();

}  // namespace brenk::host
