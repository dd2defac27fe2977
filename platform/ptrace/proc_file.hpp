// Reading a file of /proc whole (its size is unknown until read).
#pragma once

#include <string>

namespace brenk {

// The contents of `path`. Throws std::system_error when it cannot be read
// (ESRCH or ENOENT once the process has gone).
std::string read_proc_file(const std::string& path);

}  // namespace brenk
