// The memory of a traced process through /proc/PID/mem. Writes reach read-only
// text pages too (the kernel writes them as a debugger's), which
// process_vm_writev does not. The file refers to the address space it was
// opened on: after an exec it must be opened again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <utility>

#include "ptrace/remote_address.hpp"
#include "common/unique_fd.hpp"

namespace brenk {

class ProcessMemory {
 public:
  // Opens the memory of process `pid`. Throws std::system_error.
  static ProcessMemory open(pid_t pid);

  // Reads / writes all of `bytes` at `at`. False when not every byte could be
  // transferred (an unmapped address, or the process is gone); a failed write
  // may have written a prefix.
  bool read(RemoteAddress at, std::span<std::uint8_t> bytes) const;
  bool write(RemoteAddress at, std::span<const std::uint8_t> bytes) const;

 private:
  explicit ProcessMemory(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace brenk
