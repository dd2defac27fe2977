// Run files from anywhere: any bytes are read to their end, or refused with
// InputError. The export's summing up runs on what is read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/input_error.hpp"
#include "export/run_profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("run-file", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size != 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  try {
    (void)brenk::profile_run("/proc/self/fd/" + std::to_string(fd));
  } catch (const brenk::InputError&) {
  }
  return 0;
}
