// A file written in pieces and put in place whole.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace brenk {

// Writes the new content of the file at `path` into a temporary file beside
// it ("PATH.part"), piece after piece, and renames that over `path` when
// committed: `path` holds the earlier file or the whole new one, never a part.
// A temporary file not committed is removed.
class FileReplacement {
 public:
  // Creates or truncates the temporary file; a failure is kept for commit().
  explicit FileReplacement(std::string path);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // False once anything has failed; later pieces are then dropped.
  bool ok() const { return !error_; }
  void write(std::string_view piece);
  // Closes the temporary file and renames it over the path. False when this
  // or anything before failed: error() says why, the first failure's reason
  // (the operating system's error).
  bool commit();
  const std::error_code& error() const { return error_; }

 private:
  void fail();

  std::string path_;
  std::string temporary_;
  std::ofstream out_;
  std::error_code error_;
  bool done_ = false;  // committed, or given up and removed
};

}  // namespace brenk
