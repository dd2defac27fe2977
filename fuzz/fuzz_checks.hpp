// What every refusal of bad input must look like, checked by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brenk::fuzz {

// The longest refusal line accepted past the file's name: a message quotes at
// most a short excerpt of the input.
inline constexpr std::size_t kMaxErrorLine = 400;

// Aborts (a finding for the fuzzer) unless `line` is one line that begins with
// "`path`: " and holds at most kMaxErrorLine characters after it.
inline void check_error_line(std::string_view line, std::string_view path) {
  const bool named = line.substr(0, path.size()) == path && line.substr(path.size(), 2) == ": ";
  const bool one_line = line.find('\n') == std::string_view::npos;
  const bool short_enough = line.size() <= path.size() + 2 + kMaxErrorLine;
  if (named && one_line && short_enough) return;
  std::fprintf(stderr, "bad refusal line (%zu bytes): %.*s\n", line.size(),
               static_cast<int>(line.size() < 2000 ? line.size() : 2000), line.data());
  std::abort();
}

}  // namespace brenk::fuzz
