#include "report/whole_file.hpp"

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
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace brenk
