#include "report/whole_file.hpp"

#include <cstring>
#include <fstream>

#include "report/file_replacement.hpp"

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

bool write_whole_file(const std::string& path, const std::string& text, std::error_code& error) {
  FileReplacement file(path);
  file.write(text);
  if (file.commit()) return true;
  error = file.error();
  return false;
}

}  // namespace brenk
