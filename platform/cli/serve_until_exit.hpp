// Serving the debugger: events delivered to the plug-in until the process
// has gone.
#pragma once

#include "kernel/kernel.hpp"

namespace brenk {

// Pumps the kernel's events until the process has gone or no event can come;
// a stop that no hook continued is continued, as the user would.
void serve_until_exit(Kernel& kernel);

}  // namespace brenk
