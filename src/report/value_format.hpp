// Every number and time of day in the report becomes text here: ASCII digits,
// "." as the decimal point, no grouping, whatever the user's locale.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "analysis/hit_log.hpp"

namespace brenk {

std::string format_unsigned(std::uint32_t value);
// Fixed-point text with exactly `decimals` digits after the ".", rounded to nearest.
std::string format_fixed(double value, int decimals);
// part × 100 ÷ whole with two decimals; "0.00" when the whole is 0.
std::string format_percentage(std::uint32_t part, std::uint64_t whole);
// total ÷ hits with two decimals; hits is never 0.
std::string format_average_ms(std::uint32_t total, std::uint32_t hits);
// "0x" and upper-case hexadecimal digits, no leading zeros.
std::string format_address(std::uint32_t address);
// Writes that text at `to`, which has room for kMaxAddressSize characters;
// answers its end.
char* write_address(char* to, std::uint32_t address);
inline constexpr std::size_t kMaxAddressSize = 10;
// Local time of day HH:MM:SS, ".", then the milliseconds without leading zeros.
std::string format_hit_time(const HitTime& time);

// Formats many hit times in a row, converting each distinct second to local
// time only once. Lives for one table: the zone's rules are those in force
// when it formats.
class HitTimeFormatter {
 public:
  // Appends the text of format_hit_time(time) to `out`.
  void append(std::string& out, const HitTime& time);
  // Writes that text at `to`, which has room for kMaxSize characters; answers
  // its end.
  char* write(char* to, const HitTime& time);
  // "HH:MM:SS." and the milliseconds: at most five digits in a 16-bit field.
  static constexpr std::size_t kMaxSize = 14;

 private:
  std::int64_t cached_second_ = 0;
  bool cached_ = false;
  char clock_[9] = {};  // "HH:MM:SS"
};

}  // namespace brenk
