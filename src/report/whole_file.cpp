#include "report/whole_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace brenk {

bool read_whole_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  // A folder in place of the file can report a size no buffer can hold.
  std::string buffer;
  try {
    buffer.assign(static_cast<std::size_t>(size), '\0');
  } catch (const std::exception&) {
    return false;
  }
  if (size > 0 && !in.read(buffer.data(), size)) return false;
  if (in.gcount() != size) return false;
  // The document ends at the first zero byte.
  buffer.resize(strnlen(buffer.data(), buffer.size()));
  text = std::move(buffer);
  return true;
}

bool write_whole_file(const std::string& path, const std::string& text) {
  std::error_code unused;
  return write_whole_file(path, text, unused);
}

namespace {

// The error the last failed call left in errno; an I/O error when it left none.
std::error_code last_error() { return {errno ? errno : EIO, std::generic_category()}; }

}  // namespace

bool write_whole_file(const std::string& path, const std::string& text, std::error_code& error) {
  const std::string temporary = path + ".part";
  {
    errno = 0;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = last_error();
      return false;
    }
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      error = last_error();
      std::remove(temporary.c_str());
      return false;
    }
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace brenk
