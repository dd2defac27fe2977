#include "ptrace/aux_vector.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/unique_fd.hpp"

namespace brenk {

namespace {

std::uint64_t word_at(std::string_view bytes, std::size_t offset, bool wide) {
  if (wide) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
  }
  std::uint32_t word;
  std::memcpy(&word, bytes.data() + offset, sizeof word);
  return word;
}

}  // namespace

std::optional<std::uint64_t> find_aux_value(std::string_view bytes, bool wide, std::uint64_t type) {
  const std::size_t word = wide ? 8 : 4;
  for (std::size_t offset = 0; offset + 2 * word <= bytes.size(); offset += 2 * word) {
    std::uint64_t key = word_at(bytes, offset, wide);
    if (key == AT_NULL) break;
    if (key == type) return word_at(bytes, offset + word, wide);
  }
  return std::nullopt;
}

std::uint64_t read_entry_point(pid_t pid, bool wide) {
  std::string path = "/proc/" + std::to_string(pid) + "/auxv";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::optional<std::uint64_t> entry = find_aux_value(bytes, wide, AT_ENTRY);
  if (!entry) throw std::runtime_error(path + " holds no entry point");
  return *entry;
}

}  // namespace brenk
