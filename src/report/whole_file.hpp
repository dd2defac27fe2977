// Whole-file input and output in binary mode.
#pragma once

#include <string>
#include <system_error>

namespace brenk {

// Reads the file at `path` into `text`, up to its first zero byte. Returns
// false, leaving `text` unchanged, when the file cannot be opened or read whole.
bool read_whole_file(const std::string& path, std::string& text);

// Makes `text` the whole content of the file at `path`. The text goes to a
// temporary file beside it that is then renamed over `path`, so a failed write
// leaves the previous file whole. Returns false when it fails.
bool write_whole_file(const std::string& path, const std::string& text);
// As above; on failure `error` says why (the operating system's error).
bool write_whole_file(const std::string& path, const std::string& text, std::error_code& error);

}  // namespace brenk
