// The texts of every number and time of day in the report.
#include "report/value_format.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "run_host.hpp"
#include "zone_guard.hpp"

namespace brenk {
namespace {

using testing::ZoneGuard;

constexpr std::int64_t kMidnight = 1700006400;  // 2023-11-15 00:00:00 UTC

HitTime at(std::int64_t seconds, std::uint16_t millis) { return HitTime{seconds, millis, 0, 0}; }
// Builds a time of day in UTC on the fixed date: 07:05:09 is 25509 seconds after kMidnight.
HitTime utc(int h, int m, int s, std::uint16_t millis) {
  return at(kMidnight + h * 3600 + m * 60 + s, millis);
}

// The conversion is stored as a function and not as its result, so it runs under the time zone and
// locale in force when the case is checked. `call` labels a failure.
struct FormatCase {
  const char* call;
  std::function<std::string()> format;
  const char* text;
};

// The cases with the largest 32-bit value guard against overflow: 2 * 4294967295 needs a 64-bit
// total, and 4294967295 * 100 no longer fits in 32 bits. Two-digit results are rounded, not cut,
// so 1000 / 7 = 142.857 gives 142.86. Milliseconds are a plain number after the dot: 5 gives ".5"
// and 50 gives ".50".
std::vector<FormatCase> format_cases() {
  return {
      {"format_unsigned(0)", [] { return format_unsigned(0); }, "0"},
      {"format_unsigned(4294967295)", [] { return format_unsigned(4294967295u); }, "4294967295"},
      {"format_unsigned(1234567)", [] { return format_unsigned(1234567); }, "1234567"},
      {"format_fixed(5.0, 2)", [] { return format_fixed(5.0, 2); }, "5.00"},
      {"format_fixed(1000/7, 2)", [] { return format_fixed(1000.0 / 7.0, 2); }, "142.86"},
      {"format_fixed(0.3, 2)", [] { return format_fixed(0.3, 2); }, "0.30"},
      {"format_fixed(1e20, 2)", [] { return format_fixed(1e20, 2); }, "100000000000000000000.00"},
      {"format_percentage(1, 3)", [] { return format_percentage(1, 3); }, "33.33"},
      {"format_percentage(2, 3)", [] { return format_percentage(2, 3); }, "66.67"},
      {"format_percentage(0, 5)", [] { return format_percentage(0, 5); }, "0.00"},
      {"format_percentage(5, 5)", [] { return format_percentage(5, 5); }, "100.00"},
      {"format_percentage(1, 8)", [] { return format_percentage(1, 8); }, "12.50"},
      {"format_percentage(1, 7)", [] { return format_percentage(1, 7); }, "14.29"},
      {"format_percentage(0, 0)", [] { return format_percentage(0, 0); }, "0.00"},
      {"format_percentage(max, 2*max)",
       [] { return format_percentage(4294967295u, 2 * 4294967295ull); }, "50.00"},
      {"format_percentage(max, 1)", [] { return format_percentage(4294967295u, 1); },
       "429496729500.00"},
      {"format_average_ms(10, 3)", [] { return format_average_ms(10, 3); }, "3.33"},
      {"format_average_ms(7, 2)", [] { return format_average_ms(7, 2); }, "3.50"},
      {"format_average_ms(1000, 7)", [] { return format_average_ms(1000, 7); }, "142.86"},
      {"format_average_ms(1, 3)", [] { return format_average_ms(1, 3); }, "0.33"},
      {"format_average_ms(max, 1)", [] { return format_average_ms(4294967295u, 1); },
       "4294967295.00"},
      {"format_address(0x4A0)", [] { return format_address(0x4A0); }, "0x4A0"},
      {"format_address(0xAB)", [] { return format_address(0xAB); }, "0xAB"},
      {"format_address(0x7F)", [] { return format_address(0x7F); }, "0x7F"},
      {"format_address(0)", [] { return format_address(0); }, "0x0"},
      {"format_address(all ones)", [] { return format_address(0xFFFFFFFFu); }, "0xFFFFFFFF"},
      {"format_hit_time(07:05:09, 0 ms)", [] { return format_hit_time(utc(7, 5, 9, 0)); },
       "07:05:09.0"},
      {"format_hit_time(07:05:09, 5 ms)", [] { return format_hit_time(utc(7, 5, 9, 5)); },
       "07:05:09.5"},
      {"format_hit_time(07:05:09, 50 ms)", [] { return format_hit_time(utc(7, 5, 9, 50)); },
       "07:05:09.50"},
      {"format_hit_time(07:05:09, 250 ms)", [] { return format_hit_time(utc(7, 5, 9, 250)); },
       "07:05:09.250"},
      {"format_hit_time(23:59:59, 999 ms)", [] { return format_hit_time(utc(23, 59, 59, 999)); },
       "23:59:59.999"},
      {"format_hit_time(00:00:00, 7 ms)", [] { return format_hit_time(utc(0, 0, 0, 7)); },
       "00:00:00.7"},
  };
}

// Two tests share this, so the texts expected under a comma locale are the very ones expected by
// default. The caller sets the zone to UTC first, as the hit times need it.
void expect_all_texts() {
  for (const FormatCase& c : format_cases()) EXPECT_EQ(c.format(), c.text) << c.call;
}

TEST(ValueFormat, EveryConversionGivesItsExactText) {
  ZoneGuard zone("UTC");
  expect_all_texts();
}

TEST(ValueFormat, TextsDoNotFollowALocaleWithADecimalComma) {
  const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8",  "de_DE",       "fr_FR.UTF-8",
                              "fr_FR.utf8",  "fr_FR",       "nl_NL.UTF-8", "ru_RU.UTF-8",
                              "es_ES.UTF-8", "it_IT.UTF-8", "pt_BR.UTF-8"};
  // Copied into a string at once, because later setlocale calls may overwrite the text the
  // returned pointer refers to.
  const std::string saved_c = std::setlocale(LC_ALL, nullptr);
  const std::locale saved_cpp;
  const char* chosen = nullptr;
  for (const char* name : candidates) {
    // A name that is not installed gives null and leaves the current locale as it was.
    if (!std::setlocale(LC_ALL, name)) continue;
    // The separator is checked as well as the name, since a locale without a decimal comma would
    // let the test pass without proving anything.
    if (std::localeconv()->decimal_point[0] == ',') {
      chosen = name;
      break;
    }
  }
  // None installed: compile one into a private folder, when the machine has
  // the C library's locale sources.
  testing::TempDir generated;
  if (!chosen) {
    const std::string target = (generated.path() / "de_DE.UTF-8").string();
    const std::string command = "localedef -c -i de_DE -f UTF-8 " + target + " >/dev/null 2>&1";
    // The result of system() tells only whether a command could be started; the existence of the
    // target shows whether the locale was made.
    if (std::system(command.c_str()) != -1 && std::filesystem::exists(target)) {
      // The C library looks for locales in the folder named by LOCPATH, so it has to be set before
      // setlocale can find the new one.
      setenv("LOCPATH", generated.path().c_str(), 1);
      if (std::setlocale(LC_ALL, "de_DE.UTF-8") && std::localeconv()->decimal_point[0] == ',')
        chosen = "de_DE.UTF-8";
    }
  }
  // An attempt above may have switched to a locale without a comma, so the C locale and the
  // environment are put back before the skip leaves the test.
  if (!chosen) {
    unsetenv("LOCPATH");
    std::setlocale(LC_ALL, saved_c.c_str());
    GTEST_SKIP() << "no locale with a decimal comma is installed or can be made";
  }
  std::locale::global(std::locale(chosen));  // also sets the C locale
  {
    ZoneGuard zone("UTC");
    expect_all_texts();
  }
  // The C++ locale goes first, because setting it can change the C locale too; the saved C locale
  // is then restored by name.
  std::locale::global(saved_cpp);
  std::setlocale(LC_ALL, saved_c.c_str());
  unsetenv("LOCPATH");
}

// The clock text is that of the zone in force when the report is made, and a
// formatter that renders many hits keeps each hit's own second and milliseconds.
TEST(ValueFormat, HitTimesFollowTheLocalZoneAndEachHitsOwnSecond) {
  struct Case {
    HitTime time;
    const char* text;
  };
  // The order is chosen to catch a formatter that reuses an earlier clock text wrongly: the same
  // second with other milliseconds, a step back by one second, and a time that falls on the
  // previous local day. The last case has the same time of day one day later, since 25509 seconds
  // are 07:05:09.
  const Case cases[] = {
      {utc(7, 5, 9, 5), "02:05:09.5"},
      {utc(7, 5, 9, 5), "02:05:09.5"},
      {utc(7, 5, 9, 40), "02:05:09.40"},
      {utc(7, 5, 10, 0), "02:05:10.0"},
      {utc(7, 5, 8, 999), "02:05:08.999"},
      {utc(7, 5, 9, 1), "02:05:09.1"},
      {utc(3, 0, 0, 0), "22:00:00.0"},
      {utc(7, 5, 9, 5), "02:05:09.5"},
      {at(kMidnight + 86400 + 25509, 250), "02:05:09.250"},
  };
  ZoneGuard zone("EST5");  // five hours west of UTC, no daylight saving
  // One formatter serves all cases, so anything it keeps from one hit is still there for the next,
  // while format_hit_time gives each text on its own for comparison.
  HitTimeFormatter formatter;
  std::string all;
  std::string expected_all;
  for (const Case& c : cases) {
    EXPECT_EQ(format_hit_time(c.time), c.text);
    // append adds to the end of the string, so the texts collect in `all` without separators and
    // are compared as a whole after the loop.
    formatter.append(all, c.time);
    expected_all += c.text;
  }
  EXPECT_EQ(all, expected_all);
}

}  // namespace
}  // namespace brenk
