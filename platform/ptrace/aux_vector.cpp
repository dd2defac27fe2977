/*
 * Finds one value in a process's auxiliary vector, a run of key and value pairs in that process's
 * word size. The raw bytes come from procfs through read_proc_file, the scan walks them pair by
 * pair, and the entry point lookup turns a missing entry into an exception.
 */
#include "ptrace/aux_vector.hpp"

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ptrace/proc_file.hpp"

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
  // A pair cut short at the end is skipped: of 20 wide bytes only the first 16 are looked at.
  for (std::size_t offset = 0; offset + 2 * word <= bytes.size(); offset += 2 * word) {
    std::uint64_t key = word_at(bytes, offset, wide);
    if (key == AT_NULL) break;
    if (key == type) return word_at(bytes, offset + word, wide);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_aux_value(pid_t pid, bool wide, std::uint64_t type) {
  return find_aux_value(read_proc_file("/proc/" + std::to_string(pid) + "/auxv"), wide, type);
}

std::uint64_t read_entry_point(pid_t pid, bool wide) {
  std::optional<std::uint64_t> entry = read_aux_value(pid, wide, AT_ENTRY);
  if (!entry) {
    throw std::runtime_error("/proc/" + std::to_string(pid) + "/auxv holds no entry point");
  }
  return *entry;
}

}  // namespace brenk
