// The ELF loader over arbitrary file contents: every input either loads or is
// refused with one InputError line; nothing else may escape, crash or leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/input_error.hpp"
#include "elf/elf_database.hpp"
#include "fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The loader reads a path; an in-memory file gives it one without touching the disk.
  static const int fd = memfd_create("elf-fuzz-input", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  try {
    brenk::load_elf_program(path);
  } catch (const brenk::InputError& e) {
    brenk::fuzz::check_error_line(e.what(), path);
  }
  return 0;
}
