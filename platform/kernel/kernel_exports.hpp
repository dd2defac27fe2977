// The boundary between the kernel and the plug-in ABI: the functions and
// variables the host exports to plug-ins live in kernel_exports.cpp, and this
// is the one file of the kernel that decodes or builds C variadic arguments.
#pragma once

#include "host_abi.hpp"
#include "kernel/kernel.hpp"

namespace brenk {

// The kernel that the exported host functions answer from; null for none.
void set_current_kernel(Kernel* kernel);
Kernel* current_kernel();

// Calls a plug-in's hook with the notification's arguments as the ABI passes
// them (a va_list of the code's arguments).
std::intptr_t call_hook(hook_cb_t* cb, void* user_data, const Notification& notification);
// call_hook() of dbg_bpt at `address` by `thread`.
std::intptr_t call_breakpoint_hook(hook_cb_t* cb, void* user_data, thid_t thread, ea_t address);

}  // namespace brenk
