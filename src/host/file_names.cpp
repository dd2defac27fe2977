/*
 * Reads host names through one zeroed stack buffer and returns each as a string the caller owns.
 */
#include "host/file_names.hpp"

#include <cstring>

#include "host/host.hpp"

namespace brenk::host {
namespace {

constexpr std::size_t kHostTextSize = 200;

template <typename Fill>
std::string read_host_text(Fill fill) {
  char buffer[kHostTextSize] = {};
  fill(buffer, sizeof buffer);
  // Bounded by the buffer, so 200 bytes without a terminator still end at its edge.
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

}  // namespace

std::string root_file_name() {
  return read_host_text([](char* buf, std::size_t n) { host::get_root_filename(buf, n); });
}

std::string input_file_path() {
  return read_host_text([](char* buf, std::size_t n) { host::get_input_file_path(buf, n); });
}

}  // namespace brenk::host
