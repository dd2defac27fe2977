// Finding the program a real-mode run profiles: a name looked up in PATH, a
// path, or the program a running process runs.
#pragma once

#include <string>

namespace brenk {

// The absolute path of the program `name`: looked up in PATH when it names no
// folder, as a shell would. Throws InputError when there is no such program,
// it is not a regular file or it may not be executed.
std::string resolve_program(const std::string& name);

// The program that the running process `pid` runs, checked for an attach:
// throws InputError when there is no such process, std::runtime_error when it
// may not be traced (another tracer holds it, or its program cannot be read).
std::string attach_target_program(int pid);

}  // namespace brenk
