// The auxiliary vector the kernel gave a process at exec (/proc/PID/auxv).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenk {

// The value of entry `type` (AT_*) in the raw auxiliary vector `bytes`, whose
// words are 8 bytes (`wide`) or 4 bytes (a 32-bit process); nullopt when absent.
std::optional<std::uint64_t> find_aux_value(std::string_view bytes, bool wide, std::uint64_t type);

// The value of entry `type` of process `pid`'s auxiliary vector; nullopt when
// absent. Throws std::system_error when the vector cannot be read.
std::optional<std::uint64_t> read_aux_value(pid_t pid, bool wide, std::uint64_t type);

// The entry point of process `pid` as loaded (AT_ENTRY). Throws
// std::runtime_error when the vector cannot be read or holds none.
std::uint64_t read_entry_point(pid_t pid, bool wide);

}  // namespace brenk
