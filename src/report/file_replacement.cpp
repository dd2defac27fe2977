#include "report/file_replacement.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

namespace brenk {

namespace {

// The error the last failed call left in errno; an I/O error when it left none.
std::error_code last_error() { return {errno ? errno : EIO, std::generic_category()}; }

}  // namespace

FileReplacement::FileReplacement(std::string path)
    : path_(std::move(path)), temporary_(path_ + ".part") {
  errno = 0;
  out_.open(temporary_, std::ios::binary | std::ios::trunc);
  if (!out_) {
    error_ = last_error();
    done_ = true;  // nothing was made that could be removed
  }
}

FileReplacement::~FileReplacement() {
  if (done_) return;
  out_.close();
  std::remove(temporary_.c_str());
}

void FileReplacement::fail() {
  if (!error_) error_ = last_error();
}

void FileReplacement::write(std::string_view piece) {
  if (error_ || piece.empty()) return;
  errno = 0;
  out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  if (!out_) fail();
}

bool FileReplacement::commit() {
  if (done_) return false;
  done_ = true;
  if (!error_) {
    errno = 0;
    out_.close();
    if (!out_) fail();
  }
  if (!error_) std::filesystem::rename(temporary_, path_, error_);
  if (error_) {
    out_.close();
    std::remove(temporary_.c_str());
    return false;
  }
  return true;
}

}  // namespace brenk
