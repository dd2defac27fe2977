// The memory of a traced process through /proc/PID/mem. Writes reach read-only
// text pages too (the kernel writes them as a debugger's), which
// process_vm_writev does not. The file refers to the address space it was
// opened on: after an exec it must be opened again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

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

  // Write-back windows, for many small reads and writes while every thread
  // of the process is stopped and nothing else writes the range. A window
  // over [at, at + size) reads the range once; reads inside it are answered
  // from its copy, writes inside it change the copy, and close_windows()
  // writes the changed bytes to the process in a few long runs. Until then
  // the process does not see them. Reads and writes that reach past a window
  // go to the process, the window's copy kept up to date. False, and no
  // window, when the range cannot be read. Windows must not overlap.
  bool open_window(RemoteAddress at, std::size_t size) const;
  // Writes back and closes every window; false when a write failed.
  bool close_windows() const;
  // Some window is open. (Without one, reads and writes of distinct bytes
  // may come from several threads at once.)
  bool has_windows() const { return !windows_.empty(); }

 private:
  struct Window {
    RemoteAddress at;
    std::vector<std::uint8_t> bytes;
    std::vector<bool> dirty;  // per line of window_line bytes
  };
  static constexpr std::size_t window_line = 64;

  explicit ProcessMemory(UniqueFd fd) : fd_(std::move(fd)) {}
  bool read_process(RemoteAddress at, std::span<std::uint8_t> bytes) const;
  bool write_process(RemoteAddress at, std::span<const std::uint8_t> bytes) const;

  UniqueFd fd_;
  mutable std::vector<Window> windows_;
};

}  // namespace brenk
