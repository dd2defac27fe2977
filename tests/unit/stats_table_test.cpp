// The function and block tables, filled from the database and the breakpoint list.
#include "analysis/stats_table.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_kernel.hpp"

namespace brenk {
namespace {

using testing::TestKernel;

// The keys in iteration order; every record is filed under its own address
// and starts with both counters at 0.
std::vector<ea_t> zeroed_keys(const StatsTable& table) {
  std::vector<ea_t> keys;
  for (const auto& [address, record] : table) {
    EXPECT_EQ(record->address, address);
    EXPECT_EQ(record->total_time, 0u) << std::hex << address;
    EXPECT_EQ(record->hits, 0u) << std::hex << address;
    keys.push_back(address);
  }
  return keys;
}

TEST(StatsTables, EmptyDatabaseAndNoBreakpointsGiveEmptyTables) {
  TestKernel kernel;
  EXPECT_EQ(build_function_table().size(), 0u);
  EXPECT_EQ(build_block_table().size(), 0u);
}

TEST(StatsTables, FunctionTableHoldsEveryFunctionInUnsignedOrder) {
  TestKernel kernel;
  kernel.db().add_function(0x80000000u, 0x80000100u, "high");
  kernel.db().add_function(0x1000, 0x1100, "low");
  kernel.db().add_function(0x7FFFFF00u, 0x80000000u, "below_half");
  kernel.db().add_function(0xFFFFF000u, 0xFFFFF010u);  // no name
  kernel.kernel().add_breakpoint(0x1000);

  const FunctionTable functions = build_function_table();
  EXPECT_EQ(zeroed_keys(functions),
            (std::vector<ea_t>{0x1000, 0x7FFFFF00u, 0x80000000u, 0xFFFFF000u}));
}

TEST(StatsTables, BlockTableHoldsEveryBreakpointInUnsignedOrder) {
  TestKernel kernel;
  kernel.db().add_function(0x1000, 0x1100, "f");
  // Block starts, a breakpoint of the user's inside the function that is no
  // block start, one outside every function, and addresses either side of 2^31.
  for (ea_t ea : {0x80000000u, 0x1000u, 0x1040u, 0x1003u, 0x5000u, 0x7FFFFFFFu, 0xFFFFFFF0u})
    kernel.kernel().add_breakpoint(ea);
  // A block start whose breakpoint went away before the table was built.
  kernel.kernel().add_breakpoint(0x1080);
  kernel.kernel().del_breakpoint(0x1080);

  const BlockTable blocks = build_block_table();
  EXPECT_EQ(zeroed_keys(blocks), (std::vector<ea_t>{0x1000, 0x1003, 0x1040, 0x5000, 0x7FFFFFFFu,
                                                    0x80000000u, 0xFFFFFFF0u}));
}

// The analysis relies on look-ups that never add an entry, and on a record
// staying put when its address is filed again.
TEST(StatsTables, FindNeverCreatesAndFilingAgainKeepsTheRecord) {
  StatsTable table;
  table.file(0x10);
  ProfileStats* record = table.find(0x10);
  ASSERT_NE(record, nullptr);
  record->hits = 3;
  record->total_time = 70;

  table.file(0x10);
  EXPECT_EQ(table.find(0x10), record);
  EXPECT_EQ(record->hits, 3u);
  EXPECT_EQ(record->total_time, 70u);

  EXPECT_EQ(table.find(0x11), nullptr);
  EXPECT_EQ(table.find(0), nullptr);
  EXPECT_EQ(table.size(), 1u);

  // Many more filed above, below and in between, some twice: the record
  // stays where it was, and the table stays in address order.
  for (ea_t a = 0x20; a < 0x20 + 3000; ++a) table.file(a);
  for (ea_t a = 0x0F; a > 0; --a) table.file(a);
  for (ea_t a = 0x11; a < 0x30; ++a) table.file(a);
  EXPECT_EQ(table.find(0x10), record);
  EXPECT_EQ(record->hits, 3u);
  EXPECT_EQ(table.size(), 0x20u + 3000 - 1);
  ea_t expected = 1;
  for (const auto& [address, filed] : table) {
    ASSERT_EQ(address, expected);
    EXPECT_EQ(filed->address, address);
    EXPECT_EQ(table.find(address), filed);
    ++expected;
  }
}

}  // namespace
}  // namespace brenk
