/*
 * Reads and writes another process's memory through its /proc mem file, with optional windows:
 * local copies of ranges that serve many small accesses without a system call each. open_window()
 * fills a copy, read() and write() use it when a request fits inside, and close_windows() sends
 * the changed lines back. Until then the process does not have the bytes written into a window, so
 * it must not be left to run on them before close_windows(). Requests that reach past a window go
 * to the process and are reconciled with the copies.
 */
#include "ptrace/process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "ptrace/page_population.hpp"

namespace brenk {

namespace {

// Offsets of /proc/PID/mem are addresses; the upper half of the address space
// cannot be reached through off_t, and user space never lives there.
bool reachable(RemoteAddress at, std::size_t size) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  // Comparing with the room left, not adding, avoids overflow: 8 bytes at 2^63 - 4 exceed the 4
  // left and are refused.
  return at.value < limit && size <= limit - at.value;
}

}  // namespace

ProcessMemory ProcessMemory::open(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/mem";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  return ProcessMemory(UniqueFd(fd));
}

bool ProcessMemory::read_process(RemoteAddress at, std::span<std::uint8_t> bytes) const {
  if (!reachable(at, bytes.size())) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd_.get(), bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(at.value + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes also counts as failure, or the loop would not end. By then the front of the
    // buffer may already be filled.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ProcessMemory::write_process(RemoteAddress at, std::span<const std::uint8_t> bytes) const {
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

bool ProcessMemory::read(RemoteAddress at, std::span<std::uint8_t> bytes) const {
  for (const Window& w : windows_) {
    if (at >= w.at && at.value - w.at.value + bytes.size() <= w.bytes.size()) {
      std::copy_n(w.bytes.begin() + static_cast<std::ptrdiff_t>(at.value - w.at.value),
                  bytes.size(), bytes.begin());
      return true;
    }
  }
  if (!read_process(at, bytes)) return false;
  // Bytes written into a window and not yet back in the process.
  for (const Window& w : windows_) {
    // Without overlap `from` is not below `to` and nothing is copied. For a window at 0x1000, a
    // 16-byte read at 0xff8 takes its last 8 bytes from the window.
    const std::uint64_t from = std::max(at.value, w.at.value);
    const std::uint64_t to = std::min(at.value + bytes.size(), w.at.value + w.bytes.size());
    for (std::uint64_t a = from; a < to; ++a) bytes[a - at.value] = w.bytes[a - w.at.value];
  }
  return true;
}

bool ProcessMemory::write(RemoteAddress at, std::span<const std::uint8_t> bytes) const {
  for (Window& w : windows_) {
    if (at >= w.at && at.value - w.at.value + bytes.size() <= w.bytes.size()) {
      const std::uint64_t offset = at.value - w.at.value;
      std::copy(bytes.begin(), bytes.end(), w.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      // For an empty write at offset 0, offset + size - 1 would wrap round to a huge line number.
      if (!bytes.empty()) {
        for (std::uint64_t line = offset / window_line;
             line <= (offset + bytes.size() - 1) / window_line; ++line) {
          w.dirty[line] = true;
        }
      }
      return true;
    }
  }
  if (!write_process(at, bytes)) return false;
  // The process has these bytes already, so the copies are brought up to date without marking
  // lines dirty.
  for (Window& w : windows_) {
    const std::uint64_t from = std::max(at.value, w.at.value);
    const std::uint64_t to = std::min(at.value + bytes.size(), w.at.value + w.bytes.size());
    for (std::uint64_t a = from; a < to; ++a) w.bytes[a - w.at.value] = bytes[a - at.value];
  }
  return true;
}

bool ProcessMemory::open_window(RemoteAddress at, std::size_t size) const {
  // As large as the program's code: its pages made present by several threads.
  Window w{at, {}, std::vector<bool>((size + window_line - 1) / window_line)};
  w.bytes.reserve(size);
  // Has to come between reserve(), which provides the room, and resize(), whose zero fill would
  // otherwise fault in the pages on one thread.
  populate_room(w.bytes, size, 8);
  w.bytes.resize(size);
  // Goes through read(), so changes still pending in another window are seen.
  if (size == 0 || !read(at, w.bytes)) return false;
  windows_.push_back(std::move(w));
  return true;
}

bool ProcessMemory::close_windows() const {
  // Runs of changed lines, joined across a few unchanged ones (whose bytes
  // the copy holds as they are): fewer, longer writes.
  constexpr std::size_t joined_gap = 4;
  std::vector<Window> windows = std::move(windows_);
  windows_.clear();
  bool all = true;
  for (const Window& w : windows) {
    const std::size_t lines = w.dirty.size();
    for (std::size_t first = 0; first < lines;) {
      if (!w.dirty[first]) {
        ++first;
        continue;
      }
      std::size_t last = first, clean = 0;
      for (std::size_t line = first + 1; line < lines && clean <= joined_gap; ++line) {
        if (w.dirty[line]) {
          last = line;
          clean = 0;
        } else {
          ++clean;
        }
      }
      const std::size_t from = first * window_line;
      // The last line may be cut short by the window's end.
      const std::size_t to = std::min((last + 1) * window_line, w.bytes.size());
      // The write stands before `&& all` so that one failure does not skip the remaining runs.
      all = write_process(w.at + from, std::span(w.bytes).subspan(from, to - from)) && all;
      first = last + 1;
    }
  }
  return all;
}

}  // namespace brenk
