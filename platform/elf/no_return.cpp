/*
 * Tells from a function's name alone whether control fails to come back from a call to it, by a
 * pattern for one library family and an exact list for the rest.
 */
#include "elf/no_return.hpp"

#include <algorithm>
#include <array>

namespace brenk {

bool is_no_return_import(std::string_view name) {
  // Sorted, for binary search.
  static constexpr std::array<std::string_view, 29> names = {
      "_Exit",
      "_Unwind_Resume",
      "_ZSt9terminatev",  // std::terminate()
      "__assert_fail",
      "__assert_perror_fail",
      "__chk_fail",
      "__cxa_bad_cast",
      "__cxa_bad_typeid",
      "__cxa_call_terminate",
      "__cxa_rethrow",
      "__cxa_throw",
      "__cxa_throw_bad_array_new_length",
      "__fortify_fail",
      "__libc_start_main",
      "__longjmp_chk",
      "__stack_chk_fail",
      "_exit",
      "_longjmp",
      "abort",
      "err",
      "errx",
      "exit",
      "longjmp",
      "pthread_exit",
      "quick_exit",
      "siglongjmp",
      "thrd_exit",
      "verr",
      "verrx",
  };
  // The order is by byte value: capitals, then underscore, then small letters, so _Exit precedes
  // __chk_fail and _exit. Too large an array size leaves empty names at the end and fails here
  // too.
  static_assert(std::is_sorted(names.begin(), names.end()));
  // libstdc++'s std::__throw_logic_error(char const*) and its kind.
  if (name.starts_with("_ZSt") && name.find("__throw_") != std::string_view::npos) return true;
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace brenk
