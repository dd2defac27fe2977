/*
 * Turns counts, shares, addresses and times of day into text without consulting the locale.
 * Fractions go through format_fixed, so they share its rounding and its fallback. The formatters
 * that write at a pointer add no terminating zero and do not check for room; the string versions
 * wrap them with a buffer of the stated maximum size.
 */
#include "report/value_format.hpp"

#include <algorithm>
#include <charconv>

namespace brenk {

std::string format_unsigned(std::uint32_t value) { return std::to_string(value); }

std::string format_fixed(double value, int decimals) {
  char buf[400];  // enough for the largest double in fixed notation
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  // Reached when the text does not fit the buffer. The answer is then a zero with the requested
  // number of decimals.
  if (result.ec != std::errc()) return "0." + std::string(static_cast<std::size_t>(decimals), '0');
  return std::string(buf, result.ptr);
}

std::string format_percentage(std::uint32_t part, std::uint64_t whole) {
  if (whole == 0) return format_fixed(0.0, 2);
  // The product is taken in double, so a large part cannot overflow 32 bits. A part of 1 in a
  // whole of 3 gives 33.33.
  return format_fixed(static_cast<double>(part) * 100.0 / static_cast<double>(whole), 2);
}

std::string format_average_ms(std::uint32_t total, std::uint32_t hits) {
  return format_fixed(static_cast<double>(total) / static_cast<double>(hits), 2);
}

char* write_address(char* to, std::uint32_t address) {
  *to++ = '0';
  *to++ = 'x';
  // Eight digits hold any 32-bit value. The digits come in lower case, so 48879 is first written
  // as beef and the loop makes it BEEF.
  char* end = std::to_chars(to, to + 8, address, 16).ptr;
  for (char* p = to; p != end; ++p)
    if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
  return end;
}

std::string format_address(std::uint32_t address) {
  char buf[kMaxAddressSize];
  return std::string(buf, write_address(buf, address));
}

char* HitTimeFormatter::write(char* to, const HitTime& time) {
  // The flag is needed because second 0 is a valid time and also the initial value of
  // cached_second_.
  if (!cached_ || time.time != cached_second_) {
    std::time_t seconds = static_cast<std::time_t>(time.time);
    std::tm local{};
    if (localtime_r(&seconds, &local)) {
      clock_[0] = static_cast<char>('0' + local.tm_hour / 10);
      clock_[1] = static_cast<char>('0' + local.tm_hour % 10);
      clock_[2] = ':';
      clock_[3] = static_cast<char>('0' + local.tm_min / 10);
      clock_[4] = static_cast<char>('0' + local.tm_min % 10);
      clock_[5] = ':';
      clock_[6] = static_cast<char>('0' + local.tm_sec / 10 % 10);
      clock_[7] = static_cast<char>('0' + local.tm_sec % 10);
    } else {
      std::copy_n("00:00:00", 8, clock_);  // a time the C library cannot convert
    }
    cached_second_ = time.time;
    cached_ = true;
  }
  to = std::copy_n(clock_, 8, to);
  *to++ = '.';
  char digits[8];
  auto result = std::to_chars(digits, digits + sizeof digits, unsigned{time.millitm});
  return std::copy(digits, result.ptr, to);
}

void HitTimeFormatter::append(std::string& out, const HitTime& time) {
  char text[kMaxSize];
  out.append(text, write(text, time));
}

std::string format_hit_time(const HitTime& time) {
  std::string out;
  HitTimeFormatter().append(out, time);
  return out;
}

}  // namespace brenk
