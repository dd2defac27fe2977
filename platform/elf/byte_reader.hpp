// Bounds-checked reading of untrusted bytes (ELF section contents): every
// read checks the remaining length, every offset sum checks for overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace brenk {

// A read past the end of the bytes, or a value that cannot be represented.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// a + b, or nothing when the sum does not fit 64 bits.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// Little-endian reader over a span of bytes. Reads throw ReadError when they
// would go past the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }
  bool at_end() const { return offset_ == bytes_.size(); }

  void seek(std::uint64_t offset) {
    if (offset > bytes_.size()) fail("seek past the end of the data");
    offset_ = static_cast<std::size_t>(offset);
  }
  void skip(std::uint64_t count) {
    if (count > remaining()) fail("skip past the end of the data");
    offset_ += static_cast<std::size_t>(count);
  }

  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(fixed(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
  std::uint64_t u64() { return fixed(8); }
  // An unsigned little-endian value of `size` bytes (1 to 8).
  std::uint64_t fixed(std::size_t size) {
    if (size > remaining()) fail("read past the end of the data");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes_[offset_ + i]} << (8 * i);
    offset_ += size;
    return value;
  }

  std::uint64_t uleb128() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift = shift < 64 ? shift + 7 : shift) {
      std::uint8_t byte = u8();
      if (shift >= 64 && (byte & 0x7F) != 0) fail("LEB128 value too large");
      if (shift < 64) value |= std::uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) return value;
    }
  }
  std::int64_t sleb128() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t byte;
    do {
      byte = u8();
      if (shift < 64) value |= std::uint64_t{byte & 0x7Fu} << shift;
      if (shift < 64) shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }

  // A NUL-terminated string; the terminator is consumed but not returned.
  std::string_view c_string() {
    std::size_t start = offset_;
    while (offset_ < bytes_.size() && bytes_[offset_] != 0) ++offset_;
    if (offset_ == bytes_.size()) fail("string runs past the end of the data");
    ++offset_;
    return {reinterpret_cast<const char*>(bytes_.data() + start), offset_ - start - 1};
  }

 private:
  [[noreturn]] static void fail(const char* what) { throw ReadError(what); }

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace brenk
