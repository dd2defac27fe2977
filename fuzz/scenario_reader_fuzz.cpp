// The scenario reader over arbitrary text: every input either reads or is
// refused with one short InputError line naming the file; nothing else may
// escape, crash or leak.
#include <cstdint>
#include <string_view>

#include "common/input_error.hpp"
#include "fuzz_checks.hpp"
#include "scenario/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "fuzz.json";
  try {
    brenk::parse_scenario(std::string_view(reinterpret_cast<const char*>(data), size), path);
  } catch (const brenk::InputError& e) {
    brenk::fuzz::check_error_line(e.what(), path);
  }
  return 0;
}
