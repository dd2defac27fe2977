// Finding the file of a shared library that the user names for profiling.
#pragma once

#include <optional>
#include <string>

namespace brenk {

// The file of the module `name` that `program` loads: `name` itself when it
// holds a slash; else the library the program's dynamic linker maps for a
// needed name (its soname) or a file of that base name, as the linker lists
// them for `program` (LD_LIBRARY_PATH honoured); else a file of that name in
// LD_LIBRARY_PATH's folders or the system's library folders, for libraries
// the program opens itself (dlopen). nullopt when none is found.
std::optional<std::string> find_module_file(const std::string& name, const std::string& program);

// The dynamic linker that `program` names (PT_INTERP), or "" for a static program.
std::string program_interpreter(const std::string& program);

}  // namespace brenk
