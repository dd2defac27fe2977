// The analysis of the hit log into hits and times per block and per function.
#include "analysis/event_analysis.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "test_kernel.hpp"

#include "stat_snapshot.hpp"

namespace brenk {
namespace {

using testing::TestKernel;

using testing::Stat;

// The records whose counters are no longer 0, in table order.
std::vector<Stat> changed(const StatsTable& table) {
  std::vector<Stat> out;
  for (const auto& [address, record] : table)
    if (record->total_time != 0 || record->hits != 0)
      out.push_back({record->address, record->total_time, record->hits});
  return out;
}

std::vector<ea_t> keys(const StatsTable& table) {
  std::vector<ea_t> out;
  for (const auto& entry : table) out.push_back(entry.first);
  return out;
}

HitEvent hit(ea_t address, std::int64_t seconds, std::uint16_t millis, std::int16_t zone = 0,
             std::int16_t dst = 0) {
  return HitEvent{address, HitTime{seconds, millis, zone, dst}};
}

// f: 0x1000-0x1100 with blocks 0x1000 (entry), 0x1040, 0x1080 and a user
// breakpoint at 0x1010 that is no block start; g: 0x2000-0x2100 with blocks
// 0x2000 (entry) and 0x2050; a user breakpoint at 0x5000 outside every function.
void add_program(TestKernel& kernel) {
  Database& db = kernel.db();
  db.add_function(0x1000, 0x1100, "f");
  db.add_function(0x2000, 0x2100, "g");
  for (ea_t ea : {0x1000u, 0x1040u, 0x1080u, 0x2000u, 0x2050u}) {
    db.add_head(ea, 4, true);
    kernel.kernel().add_breakpoint(ea);
  }
  kernel.kernel().add_breakpoint(0x1010);
  kernel.kernel().add_breakpoint(0x5000);
}

constexpr char kProgress[] = "Analyzing the profiler event list...\n";
constexpr char kInvalidBlock[] = "Internal Error: Invalid block\n";
constexpr char kInvalidFunctionII[] = "Internal Error: Invalid function II\n";

struct AnalysisCase {
  const char* name;
  std::vector<HitEvent> log;
  std::vector<Stat> blocks;     // every record that changes, in address order
  std::vector<Stat> functions;  // likewise
  std::string errors;           // printed after the progress message
  void (*before_tables)(TestKernel&) = nullptr;
  void (*after_tables)(TestKernel&) = nullptr;
};

const AnalysisCase kCases[] = {
    {"EmptyLog", {}, {}, {}, ""},
    {"SingleHitAtAnEntry", {hit(0x1000, 10, 0)}, {{0x1000, 0, 1}}, {{0x1000, 0, 1}}, ""},
    {"IntervalGoesToTheEarlierBlockAndItsFunction",
     {hit(0x1000, 10, 500), hit(0x2050, 12, 250)},
     {{0x1000, 1750, 1}, {0x2050, 0, 1}},
     {{0x1000, 1750, 1}},
     ""},
    {"MillisecondBorrow",
     {hit(0x1040, 5, 900), hit(0x1080, 6, 100)},
     {{0x1040, 200, 1}, {0x1080, 0, 1}},
     {{0x1000, 200, 0}},
     ""},
    {"ClockSetBackOneSecond",
     {hit(0x1040, 100, 0), hit(0x2000, 99, 0)},
     {{0x1040, 4294966296u, 1}, {0x2000, 0, 1}},
     {{0x1000, 4294966296u, 0}, {0x2000, 0, 1}},
     ""},
    {"HitsWithinOneMillisecond",
     {hit(0x1000, 7, 123), hit(0x2000, 7, 123)},
     {{0x1000, 0, 1}, {0x2000, 0, 1}},
     {{0x1000, 0, 1}, {0x2000, 0, 1}},
     ""},
    {"LoopOnOneBlock",
     {hit(0x1040, 1, 0), hit(0x1040, 1, 300), hit(0x1040, 1, 350), hit(0x2000, 2, 0)},
     {{0x1040, 1000, 3}, {0x2000, 0, 1}},
     {{0x1000, 1000, 0}, {0x2000, 0, 1}},
     ""},
    // A function's time is that of all its blocks, whatever their order in
    // the log; only hits at its entry count for it.
    {"FunctionTimeSumsItsBlocksAndHitsCountOnlyItsEntry",
     {hit(0x1000, 0, 0), hit(0x1040, 0, 10), hit(0x2000, 0, 30), hit(0x1080, 0, 100),
      hit(0x1000, 0, 160), hit(0x2050, 0, 161)},
     {{0x1000, 11, 2}, {0x1040, 20, 1}, {0x1080, 60, 1}, {0x2000, 70, 1}, {0x2050, 0, 1}},
     {{0x1000, 91, 2}, {0x2000, 70, 1}},
     ""},
    {"UserBreakpointInsideAFunction",
     {hit(0x1010, 1, 0), hit(0x1040, 1, 25)},
     {{0x1010, 25, 1}, {0x1040, 0, 1}},
     {{0x1000, 25, 0}},
     ""},
    // Only the low 32 bits of the seconds count; the zone fields not at all.
    {"SecondsWrapAndZoneFieldsAreIgnored",
     {hit(0x1000, 4294967295, 999, -60, 1), hit(0x2000, 4294967296, 1, 300, 0),
      hit(0x1040, 4294967296, 11, 0, 1)},
     {{0x1000, 2, 1}, {0x1040, 0, 1}, {0x2000, 10, 1}},
     {{0x1000, 2, 1}, {0x2000, 10, 1}},
     ""},
    // A time the log cannot count in milliseconds (milliseconds past 999) is
    // kept as given; the intervals on both sides of it still follow interval_ms.
    {"TimeOutsideTheMillisecondRangeBetweenCountedOnes",
     {hit(0x1000, 5, 900), hit(0x1040, 6, 1500), hit(0x2000, 8, 0)},
     {{0x1000, 1600, 1}, {0x1040, 500, 1}, {0x2000, 0, 1}},
     {{0x1000, 2100, 1}, {0x2000, 0, 1}},
     ""},
    {"PreviousHitInNoFunctionGivesNoFunctionTime",
     {hit(0x5000, 1, 0), hit(0x1000, 1, 100), hit(0x5000, 1, 130), hit(0x2000, 1, 200)},
     {{0x1000, 30, 1}, {0x2000, 0, 1}, {0x5000, 170, 2}},
     {{0x1000, 30, 1}, {0x2000, 0, 1}},
     ""},
    // 0xABCD became a function after the tables were built: its entry hit
    // and the interval after it find no function record, and the event's
    // other steps still run.
    {"FunctionStartMissingFromTheFunctionTable",
     {hit(0x1000, 1, 0), hit(0xABCD, 1, 20), hit(0x1040, 1, 50)},
     {{0x1000, 20, 1}, {0x1040, 0, 1}, {0xABCD, 30, 1}},
     {{0x1000, 20, 1}},
     std::string("Internal Error: Invalid function I (0000ABCD)\n") + kInvalidFunctionII,
     [](TestKernel& k) {
       k.db().add_head(0xABCD, 1, true);
       k.kernel().add_breakpoint(0xABCD);
     },
     [](TestKernel& k) { k.db().add_function(0xABCD, 0xAC00, "late"); }},
    // Flags that claim a function start where the function list has none,
    // at an address that also lost its breakpoint.
    {"FunctionStartByFlagsAloneAtAnAddressWithoutBlock",
     {hit(0xFEDCBA98u, 1, 0), hit(0x1000, 1, 7)},
     {{0x1000, 0, 1}},
     {{0x1000, 0, 1}},
     std::string("Internal Error: Invalid function I (FEDCBA98)\n") + kInvalidBlock,
     [](TestKernel& k) { k.db().add_head(0xFEDCBA98u, 1, true, FF_CODE | FF_FUNC); }},
    {"ContainingFunctionMissingFromTheFunctionTable",
     {hit(0x6010, 2, 0), hit(0x1000, 2, 5)},
     {{0x1000, 0, 1}, {0x6010, 5, 1}},
     {{0x1000, 0, 1}},
     kInvalidFunctionII,
     [](TestKernel& k) { k.kernel().add_breakpoint(0x6010); },
     [](TestKernel& k) { k.db().add_function(0x6000, 0x6100, "late"); }},
    // The entry hit of a block without record still counts for its function,
    // and the function's share of the interval after it still goes to f.
    {"HitAddressMissingFromTheBlockTable",
     {hit(0x1000, 1, 0), hit(0x2000, 1, 250), hit(0x1040, 1, 300)},
     {{0x1040, 0, 1}, {0x2000, 50, 1}},
     {{0x1000, 250, 1}, {0x2000, 50, 1}},
     kInvalidBlock,
     [](TestKernel& k) { k.kernel().del_breakpoint(0x1000); }},
    // The start test reads the database as it is when the log is analysed.
    {"FunctionRemovedAfterTheTablesWereBuilt",
     {hit(0x2000, 1, 0), hit(0x1000, 1, 10)},
     {{0x1000, 0, 1}, {0x2000, 10, 1}},
     {{0x1000, 0, 1}},
     "",
     nullptr,
     [](TestKernel& k) { k.db().del_function(0x2000); }},
};

class AnalyzeEvents : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(AnalyzeEvents, CountsHitsAndAttributesIntervals) {
  const AnalysisCase& c = GetParam();
  TestKernel kernel;
  add_program(kernel);
  if (c.before_tables) c.before_tables(kernel);
  BlockTable blocks = build_block_table();
  FunctionTable functions = build_function_table();
  if (c.after_tables) c.after_tables(kernel);
  const std::vector<ea_t> block_keys = keys(blocks);
  const std::vector<ea_t> function_keys = keys(functions);
  kernel.clear();

  analyze_events(HitLog(c.log.begin(), c.log.end()), blocks, functions);

  EXPECT_EQ(changed(blocks), c.blocks);
  EXPECT_EQ(changed(functions), c.functions);
  EXPECT_EQ(kernel.messages(), kProgress + c.errors);
  // No record is ever created for a missing key, nor one removed.
  EXPECT_EQ(keys(blocks), block_keys);
  EXPECT_EQ(keys(functions), function_keys);
}

INSTANTIATE_TEST_SUITE_P(Logs, AnalyzeEvents, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A function start is a code head (class 0x600) with the function bit set.
TEST(AnalyzeEventsStartTest, NeedsTheCodeClassAndTheFunctionBit) {
  struct Case {
    flags_t flags;
    std::uint32_t function_hits;
  };
  const Case cases[] = {
      {FF_CODE | FF_FUNC, 1}, {0xFFFFFFFFu, 1},       {FF_CODE, 0},
      {FF_DATA | FF_FUNC, 0}, {FF_TAIL | FF_FUNC, 0}, {FF_FUNC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "flags 0x" << c.flags);
    TestKernel kernel;
    kernel.db().add_head(0x3000, 4, true, c.flags);
    kernel.db().add_function(0x3000, 0x3100, "h");
    kernel.kernel().add_breakpoint(0x3000);
    BlockTable blocks = build_block_table();
    FunctionTable functions = build_function_table();

    analyze_events(HitLog{hit(0x3000, 1, 0)}, blocks, functions);

    EXPECT_EQ(functions.find(0x3000)->hits, c.function_hits);
    EXPECT_EQ(blocks.find(0x3000)->hits, 1u);
    EXPECT_EQ(kernel.messages(), kProgress);
  }
}

// When every hit has its block, the block times add up to the time from the
// first hit to the last, modulo 2^32, and each function's time is the sum of
// its blocks' times; random logs with clock jumps both ways.
TEST(AnalyzeEventsInvariant, BlockTimesSumToTheLogsSpan) {
  const ea_t addresses[] = {0x1000, 0x1010, 0x1040, 0x1080, 0x2000, 0x2050, 0x5000};
  std::mt19937 random(20240611);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    TestKernel kernel;
    add_program(kernel);
    BlockTable blocks = build_block_table();
    FunctionTable functions = build_function_table();

    HitLog log;
    std::int64_t ms =
        std::uniform_int_distribution<std::int64_t>(1000000000, std::int64_t{1} << 45)(random);
    const int length = std::uniform_int_distribution<int>(0, 60)(random);
    std::uint32_t entry_hits = 0;
    for (int i = 0; i < length; ++i) {
      switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
          ms -= std::uniform_int_distribution<std::int64_t>(0, 5000000)(random);
          break;
        case 1:
          ms += std::uniform_int_distribution<std::int64_t>(0, 5000000000)(random);
          break;
        default:
          ms += std::uniform_int_distribution<std::int64_t>(0, 300)(random);
      }
      const ea_t address = addresses[random() % std::size(addresses)];
      if (address == 0x1000 || address == 0x2000) ++entry_hits;
      log.push_back(hit(address, ms / 1000, static_cast<std::uint16_t>(ms % 1000)));
    }
    kernel.clear();

    analyze_events(log, blocks, functions);

    std::uint32_t block_time = 0, block_hits = 0;
    std::map<ea_t, std::uint32_t> time_by_function;
    for (const auto& [address, record] : blocks) {
      block_time += record->total_time;
      block_hits += record->hits;
      if (address != 0x5000) time_by_function[address & 0xF000] += record->total_time;
    }
    std::uint32_t span = 0;
    if (!log.empty()) {
      const HitTime& first = log.front().hit_time;
      const HitTime& last = log.back().hit_time;
      span =
          (static_cast<std::uint32_t>(last.time) - static_cast<std::uint32_t>(first.time)) * 1000u +
          last.millitm - first.millitm;
    }
    EXPECT_EQ(block_time, span);
    EXPECT_EQ(block_hits, log.size());
    EXPECT_EQ(functions.find(0x1000)->total_time, time_by_function[0x1000]);
    EXPECT_EQ(functions.find(0x2000)->total_time, time_by_function[0x2000]);
    EXPECT_EQ(functions.find(0x1000)->hits + functions.find(0x2000)->hits, entry_hits);
    EXPECT_EQ(kernel.messages(), kProgress);
  }
}

}  // namespace
}  // namespace brenk
