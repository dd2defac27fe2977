#include "ptrace/process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace brenk {

namespace {

// Offsets of /proc/PID/mem are addresses; the upper half of the address space
// cannot be reached through off_t, and user space never lives there.
bool reachable(RemoteAddress at, std::size_t size) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  return at.value < limit && size <= limit - at.value;
}

}  // namespace

ProcessMemory ProcessMemory::open(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/mem";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  return ProcessMemory(UniqueFd(fd));
}

bool ProcessMemory::read(RemoteAddress at, std::span<std::uint8_t> bytes) const {
  if (!reachable(at, bytes.size())) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd_.get(), bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(at.value + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ProcessMemory::write(RemoteAddress at, std::span<const std::uint8_t> bytes) const {
  if (!reachable(at, bytes.size())) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(at.value + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace brenk
