// The rows of the function tables, the block tables and the event log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "report/block_table.hpp"
#include "report/event_table.hpp"
#include "report/function_table.hpp"
#include "report/value_format.hpp"
#include "test_kernel.hpp"
#include "zone_guard.hpp"

namespace brenk {
namespace {

using testing::TestKernel;

using testing::ZoneGuard;

// One record for table_of(): the figures an entry should hold, with the time in milliseconds, as
// the rows print it.
struct Stat {
  ea_t address;
  std::uint32_t total_time;
  std::uint32_t hits;
};

// Files each address first and only then fills in its figures, because find() is dereferenced
// unchecked and must have an entry to point to. The records need not come in address order; the
// block example files them from the highest address down.
StatsTable table_of(const std::vector<Stat>& records) {
  StatsTable table;
  for (const Stat& s : records) {
    table.file(s.address);
    table.find(s.address)->total_time = s.total_time;
    table.find(s.address)->hits = s.hits;
  }
  return table;
}

constexpr std::int64_t kMidnight = 1700006400;  // 2023-11-15 00:00:00 UTC
// Builds the time as seconds since the epoch, so the row shows h:m:s only while the zone is UTC.
// For example 10:15:02 is kMidnight + 36902. The milliseconds are kept apart and are not carried
// into the seconds.
HitEvent hit(ea_t address, int h, int m, int s, std::uint16_t millis) {
  return HitEvent{address, HitTime{kMidnight + h * 3600 + m * 60 + s, millis, 0, 0}};
}

// A parsed row. The cells hold the text as it stands in the markup, still escaped, and `closed`
// tells whether a row closing followed the last cell.
struct Row {
  std::string row_class;
  std::vector<std::string> cells;
  bool closed;
};

// Splits a table's text into its rows; fails the test on anything that is not
// a row opening, a cell or a row closing.
std::vector<Row> rows_of(const std::string& text) {
  // Group 1 is the class, group 2 the run of cells and group 3 the row closing, which is optional
  // because the event log's rows have none. A cell's text stops at the first "<", so an unescaped
  // one in a name breaks the match and shows up as uncovered text.
  static const std::regex row_re(
      R"re(<tr class="(\w+)">((?:<td style="text-align:\w+">[^<]*</td>)*)(</tr>)?)re");
  static const std::regex cell_re(R"re(<td style="text-align:\w+">([^<]*)</td>)re");
  std::vector<Row> rows;
  // End of the last matched row. The regex iterator searches, so it would silently skip stray text
  // between rows; each match must therefore start exactly where the previous one ended.
  std::size_t covered = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), row_re), end; it != end; ++it) {
    EXPECT_EQ(static_cast<std::size_t>(it->position()), covered) << text;
    covered = static_cast<std::size_t>(it->position() + it->length());
    Row row{(*it)[1], {}, (*it)[3].matched};
    // Copied into a named string because the inner iterator keeps pointing into it for the whole
    // loop.
    const std::string cells = (*it)[2];
    // A default-constructed iterator marks the end of any regex search, so the outer loop's `end`
    // serves here too.
    for (std::sregex_iterator c(cells.begin(), cells.end(), cell_re); c != end; ++c)
      row.cells.push_back((*c)[1]);
    rows.push_back(row);
  }
  // Catches what the loop can't see: text after the last row, or a text in which no row matched at
  // all.
  EXPECT_EQ(covered, text.size()) << text;
  return rows;
}

// Takes the cells at a zero-based index. A row that is too short gives "<missing>", which no real
// cell can equal since cells hold no "<", so the comparison fails with a readable value instead of
// reading past the end.
std::vector<std::string> column(const std::vector<Row>& rows, std::size_t index) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(index < r.cells.size() ? r.cells[index] : "<missing>");
  return out;
}

using Texts = std::vector<std::string>;

// alpha 0x4A0-0x600, beta 0x7F0-0x900, gamma 0x9C0-0xA00, delta 0xB00-0xC00.
class ReportTables : public ::testing::Test {
 protected:
  ReportTables() {
    kernel_.db().add_function(0x4A0, 0x600, "alpha");
    kernel_.db().add_function(0x7F0, 0x900, "beta");
    kernel_.db().add_function(0x9C0, 0xA00, "gamma");
    kernel_.db().add_function(0xB00, 0xC00, "delta");
  }

  // hit() counts from midnight UTC, so the expected clock times hold only in this zone. Declared
  // before the kernel, it is set up first and destroyed last.
  ZoneGuard zone_{"UTC"};
  TestKernel kernel_;
};

// Totals are taken over the whole list: 600 + 200 + 100 = 900 ms and 5 hits. Alpha thus has
// 600/900 = 66.67 % of the time, 4/5 = 80.00 % of the hits and an average of 600/4 = 150.00 ms.
// Gamma has no hits and gets no row, yet its 100 ms count in the total.
TEST_F(ReportTables, FunctionTableOfTheWorkedExample) {
  const StatsTable table =
      table_of({{0x4A0, 600, 4}, {0x7F0, 200, 1}, {0x9C0, 100, 0}, {0xB00, 0, 0}});
  RankedList list = make_ranked_list(table);
  const std::string expected =
      R"(<tr class="evenLine"><td style="text-align:center">1</td>)"
      R"(<td style="text-align:left">alpha</td>)"
      R"(<td style="text-align:center">0x4A0</td><td style="text-align:right">600 ms</td>)"
      R"(<td style="text-align:right">66.67 %</td><td style="text-align:right">4</td>)"
      R"(<td style="text-align:right">80.00 %</td><td style="text-align:right">150.00 ms</td></tr>)"
      R"(<tr class="oddLine"><td style="text-align:center">2</td>)"
      R"(<td style="text-align:left">beta</td>)"
      R"(<td style="text-align:center">0x7F0</td><td style="text-align:right">200 ms</td>)"
      R"(<td style="text-align:right">22.22 %</td><td style="text-align:right">1</td>)"
      R"(<td style="text-align:right">20.00 %</td>)"
      R"(<td style="text-align:right">200.00 ms</td></tr>)";
  EXPECT_EQ(function_table_rows(list, by_hits), expected);
  // The first call has already ranked the list in place; making the table again from the ranked
  // list must give the same text.
  EXPECT_EQ(function_table_rows(list, by_hits), expected);
}

// The records come in rising order of hits, so the ranking has to turn them round. The 7 hits give
// 57.14, 28.57 and 14.29 %. 0x4C8 is not a function's start and still shows alpha, the function
// around it.
TEST_F(ReportTables, BlockTableOfTheWorkedExample) {
  const StatsTable table =
      table_of({{0x800, 0, 0}, {0x7F0, 0, 1}, {0x4C8, 150, 2}, {0x4A0, 450, 4}});
  RankedList list = make_ranked_list(table);
  const std::string expected =
      R"(<tr class="evenLine"><td style="text-align:center">1</td>)"
      R"(<td style="text-align:center">0x4A0</td>)"
      R"(<td style="text-align:left">alpha</td><td style="text-align:right">450 ms</td>)"
      R"(<td style="text-align:right">75.00 %</td><td style="text-align:right">4</td>)"
      R"(<td style="text-align:right">57.14 %</td></tr>)"
      R"(<tr class="oddLine"><td style="text-align:center">2</td>)"
      R"(<td style="text-align:center">0x4C8</td>)"
      R"(<td style="text-align:left">alpha</td><td style="text-align:right">150 ms</td>)"
      R"(<td style="text-align:right">25.00 %</td><td style="text-align:right">2</td>)"
      R"(<td style="text-align:right">28.57 %</td></tr>)"
      R"(<tr class="evenLine"><td style="text-align:center">3</td>)"
      R"(<td style="text-align:center">0x7F0</td>)"
      R"(<td style="text-align:left">beta</td><td style="text-align:right">0 ms</td>)"
      R"(<td style="text-align:right">0.00 %</td><td style="text-align:right">1</td>)"
      R"(<td style="text-align:right">14.29 %</td></tr>)";
  EXPECT_EQ(block_table_rows(list, by_hits), expected);
  EXPECT_EQ(block_table_rows(list, by_hits), expected);
}

// Milliseconds are printed without leading zeros, so 5 ms after 10:15:02 reads "10:15:02.5" and 40
// ms reads "10:15:02.40".
TEST_F(ReportTables, EventLogOfTheWorkedExampleHasNoRowClosings) {
  const HitLog log = {hit(0x4A0, 10, 15, 2, 5), hit(0x4C8, 10, 15, 2, 40),
                      hit(0x7F0, 10, 15, 3, 250)};
  const std::string expected =
      R"(<tr class="evenLine"><td style="text-align:center">1</td>)"
      R"(<td style="text-align:center">10:15:02.5</td>)"
      R"(<td style="text-align:center">0x4A0</td><td style="text-align:left">alpha</td>)"
      R"(<tr class="oddLine"><td style="text-align:center">2</td>)"
      R"(<td style="text-align:center">10:15:02.40</td>)"
      R"(<td style="text-align:center">0x4C8</td><td style="text-align:left">alpha</td>)"
      R"(<tr class="evenLine"><td style="text-align:center">3</td>)"
      R"(<td style="text-align:center">10:15:03.250</td>)"
      R"(<td style="text-align:center">0x7F0</td><td style="text-align:left">beta</td>)";
  EXPECT_EQ(event_log_rows(log), expected);
}

// A log of many thousand hits, whose rows are made a piece at a time on
// several threads: every row in its place, numbered on across the pieces.
TEST_F(ReportTables, EventLogOfManyPiecesIsEveryRowInOrder) {
  // An address to hit and the name its row must show, empty for 0x5000, which lies in no function.
  struct Place {
    ea_t address;
    const char* name;
  };
  const Place places[] = {{0x4A0, "alpha"}, {0x5000, ""}, {0x7F0, "beta"}, {0x9C0, "gamma"},
                          {0xB00, "delta"}, {0x4C8, "alpha"}};
  constexpr std::size_t hits = 5 * 4096 + 17;
  HitLog log;
  std::string expected;
  // As 7 leaves 1 when divided by 6, the place moves on by one with each hit, and by one more at
  // every fifth: hits 0 to 4 take places 0 to 4, and hit 5 takes (35 + 1) % 6 = 0 instead of place
  // 5.
  for (std::size_t i = 0; i < hits; ++i) {
    // Several hits a millisecond now and then, the places in an uneven order.
    const Place& place = places[(i * 7 + i / 5) % std::size(places)];
    // Three hits share each millisecond. Hit 3003, for example, falls on ms 1001 and must read
    // "10:00:01.1".
    const std::size_t ms = i / 3;
    const int s = static_cast<int>(ms / 1000);
    log.push_back(hit(place.address, 10, s / 60, s % 60, static_cast<std::uint16_t>(ms % 1000)));
    char row[512];
    std::snprintf(row, sizeof row,
                  R"(<tr class="%s"><td style="text-align:center">%zu</td>)"
                  R"(<td style="text-align:center">10:%02d:%02d.%zu</td>)"
                  R"(<td style="text-align:center">0x%X</td><td style="text-align:left">%s</td>)",
                  i % 2 ? "oddLine" : "evenLine", i + 1, s / 60, s % 60, ms % 1000,
                  static_cast<unsigned>(place.address), place.name);
    expected += row;
  }
  const std::string got = event_log_rows(log);
  // The sizes are compared first, and the texts only as a truth value, so a failure does not print
  // thousands of rows.
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// A block table of many thousand rows, made a piece at a time on several
// threads: every row in its place, its function's name with it.
TEST_F(ReportTables, BlockTableOfManyPiecesIsEveryRowInOrder) {
  constexpr std::uint32_t blocks = 3 * 4096 + 5;
  std::vector<Stat> records;
  // Hits run from 12293 down to 1: no two blocks tie, and none is left out for lack of hits, so
  // row i + 1 must be block i.
  for (std::uint32_t i = 0; i < blocks; ++i) {
    // Decreasing hits, so that the ranking keeps this order.
    records.push_back({0x100000 + 0x10 * i, i % 13, blocks - i});
  }
  // Functions of 40 blocks, 10 blocks outside every function after each.
  for (std::uint32_t f = 0; f < (blocks + 49) / 50; ++f) {
    // The count of functions is rounded up: (12293 + 49) / 50 = 246. The last one starts at block
    // 12250 and ends before block 12290, which leaves the last three blocks without a name. A
    // function's end address is not part of it.
    const ea_t start = 0x100000 + 0x10 * 50 * f;
    kernel_.db().add_function(start, start + 0x10 * 40, "f" + std::to_string(f));
  }
  const StatsTable table = table_of(records);
  RankedList list = make_ranked_list(table);
  // The shares expected below come from format_percentage() itself, so this test checks that each
  // row has its own figures in place; the worked examples check the percentages against literals.
  std::uint64_t total_time = 0, total_hits = 0;
  for (const Stat& r : records) {
    total_time += r.total_time;
    total_hits += r.hits;
  }
  std::string expected;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const Stat& r = records[i];
    // Place within the 50-block pattern; 0 to 39 lie in function i / 50, and 40 to 49 lie in the
    // gap after it.
    const std::uint32_t in_function = i % 50;
    const std::string name = in_function < 40 ? "f" + std::to_string(i / 50) : "";
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", static_cast<unsigned>(r.address));
    expected += std::string(R"(<tr class=")") + (i % 2 ? "oddLine" : "evenLine") + R"(">)" +
                R"(<td style="text-align:center">)" + std::to_string(i + 1) + "</td>" +
                R"(<td style="text-align:center">)" + address + "</td>" +
                R"(<td style="text-align:left">)" + name + "</td>" +
                R"(<td style="text-align:right">)" + std::to_string(r.total_time) + " ms</td>" +
                R"(<td style="text-align:right">)" +
                format_percentage(r.total_time, total_time) + " %</td>" +
                R"(<td style="text-align:right">)" + std::to_string(r.hits) + "</td>" +
                R"(<td style="text-align:right">)" + format_percentage(r.hits, total_hits) +
                " %</td></tr>";
  }
  const std::string got = block_table_rows(list, by_hits);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(ReportTables, ListsWithoutHitsGiveNoText) {
  const StatsTable none = table_of({});
  // Time alone earns no row: 500 ms without a hit must give the same empty text as an empty list.
  const StatsTable timed_without_hits = table_of({{0x4A0, 500, 0}, {0x7F0, 0, 0}});
  for (const StatsTable* table : {&none, &timed_without_hits}) {
    RankedList functions = make_ranked_list(*table);
    RankedList blocks = make_ranked_list(*table);
    EXPECT_EQ(function_table_rows(functions, by_time), "");
    EXPECT_EQ(function_table_rows(functions, by_average_time), "");
    EXPECT_EQ(block_table_rows(blocks, by_hits), "");
  }
  EXPECT_EQ(event_log_rows(HitLog{}), "");
}

// Entries without hits use up no row number; the first row of every table is
// "evenLine"; every event gets its row, also for a loop on one address.
TEST_F(ReportTables, RowsAreNumberedWithoutGapsAndClassesAlternate) {
  std::vector<Stat> records;
  for (ea_t i = 0; i < 10; ++i) {
    const ea_t start = 0x10000 + i * 0x100;
    kernel_.db().add_function(start, start + 0x100, "fn" + std::to_string(i));
    // Only odd i have a hit, which leaves five rows. Ranked by time they stand at places 1, 3, 5,
    // 7 and 9, so numbering by place in the list would not give 1 to 5.
    records.push_back({start, 10 * i, i % 2});  // every other entry without hits
  }
  const StatsTable table = table_of(records);
  RankedList list = make_ranked_list(table);
  HitLog log;
  for (int i = 0; i < 5; ++i) log.push_back(hit(0x10040, 1, 0, 0, static_cast<std::uint16_t>(i)));

  // The makers capture by reference and rank the same list again, each from the order the one
  // before left.
  const std::vector<std::pair<const char*, std::function<std::string()>>> tables = {
      {"functions by hits", [&] { return function_table_rows(list, by_hits); }},
      {"functions by average", [&] { return function_table_rows(list, by_average_time); }},
      {"blocks by time", [&] { return block_table_rows(list, by_time); }},
      {"event log", [&] { return event_log_rows(log); }},
  };
  for (const auto& [name, make] : tables) {
    SCOPED_TRACE(name);
    const std::vector<Row> rows = rows_of(make());
    std::vector<std::string> classes;
    for (const Row& r : rows) classes.push_back(r.row_class);
    EXPECT_EQ(classes, (Texts{"evenLine", "oddLine", "evenLine", "oddLine", "evenLine"}));
    EXPECT_EQ(column(rows, 0), (Texts{"1", "2", "3", "4", "5"}));
  }
}

TEST_F(ReportTables, SharesAgainstTheWholeListTotals) {
  // The expected texts are listed in the order of the table by hits, and only for records that
  // have hits.
  struct Case {
    const char* name;
    std::vector<Stat> records;  // at 0x4A0 (alpha) and 0x7F0 (beta)
    Texts time_shares;
    Texts hit_shares;
    Texts averages;
  };
  // In the third case the times add up to 8589934590, which needs more than 32 bits; beta comes
  // first there with 3 hits and 4294967295 / 3 = 1431655765.00 ms. A total of zero gives 0.00 %
  // rather than a division by zero.
  const Case cases[] = {
      {"NoTimeAtAll", {{0x4A0, 0, 1}}, {"0.00 %"}, {"100.00 %"}, {"0.00 ms"}},
      {"TimeWithoutHitsCountsInTheTotal",
       {{0x4A0, 100, 1}, {0x7F0, 300, 0}},
       {"25.00 %"},
       {"100.00 %"},
       {"100.00 ms"}},
      {"TotalAbove32Bits",
       {{0x4A0, 0xFFFFFFFFu, 1}, {0x7F0, 0xFFFFFFFFu, 3}},
       {"50.00 %", "50.00 %"},
       {"75.00 %", "25.00 %"},
       {"1431655765.00 ms", "4294967295.00 ms"}},
      {"HitsWithoutTime",
       {{0x4A0, 0, 2}, {0x7F0, 40, 2}},
       {"0.00 %", "100.00 %"},
       {"50.00 %", "50.00 %"},
       {"0.00 ms", "20.00 ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatsTable table = table_of(c.records);
    RankedList list = make_ranked_list(table);
    // Both kinds of table have the time share in column 5 and the hit share in column 7.
    const std::vector<Row> functions = rows_of(function_table_rows(list, by_hits));
    EXPECT_EQ(column(functions, 4), c.time_shares);
    EXPECT_EQ(column(functions, 6), c.hit_shares);
    // Only the function tables have an average column.
    EXPECT_EQ(column(functions, 7), c.averages);
    const std::vector<Row> blocks = rows_of(block_table_rows(list, by_hits));
    EXPECT_EQ(column(blocks, 4), c.time_shares);
    EXPECT_EQ(column(blocks, 6), c.hit_shares);
  }
}

// The average table follows truncated averages: 30 ms over 14 hits (2.14) stays
// above 29 ms over 10 hits (2.90), as in the table by time before it.
TEST_F(ReportTables, AverageTableFollowsTruncatedAveragesInTheTimeTablesOrder) {
  const StatsTable table = table_of({{0x4A0, 0, 0}, {0x7F0, 29, 10}, {0x9C0, 30, 14}});
  RankedList list = make_ranked_list(table);
  // The three calls run in this order on purpose: each ranks the list from the order the last one
  // left, and that order decides ties. 30/14 and 29/10 both truncate to 2, so gamma stays first,
  // although the cells show the averages with their fractions.
  const std::vector<Row> by_hit_count = rows_of(function_table_rows(list, by_hits));
  const std::vector<Row> by_total = rows_of(function_table_rows(list, by_time));
  const std::vector<Row> by_average = rows_of(function_table_rows(list, by_average_time));
  EXPECT_EQ(column(by_total, 1), (Texts{"gamma", "beta"}));
  EXPECT_EQ(column(by_average, 1), (Texts{"gamma", "beta"}));
  EXPECT_EQ(column(by_average, 7), (Texts{"2.14 ms", "2.90 ms"}));
  EXPECT_EQ(column(by_average, 0), (Texts{"1", "2"}));
  EXPECT_EQ(by_average[0].row_class, "evenLine");
}

TEST(ReportTableNames, AreEscapedAndEmptyWhenUnknown) {
  struct Case {
    std::optional<std::string> name;
    const char* cell;
  };
  // Names are plain text, so "&amp;" is escaped once more. The percent sign is escaped too, which
  // keeps a name from spelling out one of the template's placeholders.
  const Case cases[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&#39;"},
      {"operator<<", "operator&lt;&lt;"},
      {"&amp;", "&amp;amp;"},
      {"100%_%ALL_EVENTS%", "100&#37;_&#37;ALL_EVENTS&#37;"},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    // A new kernel for each case, as each gives the same address range another name.
    TestKernel kernel;
    kernel.db().add_function(0x100, 0x200, c.name);
    const StatsTable functions = table_of({{0x100, 10, 1}});
    // The block and the event lie inside the function, not at its start, so their names must come
    // from the function around the address.
    const StatsTable blocks = table_of({{0x140, 10, 1}});
    RankedList function_list = make_ranked_list(functions);
    RankedList block_list = make_ranked_list(blocks);
    const HitLog log = {hit(0x140, 0, 0, 0, 0)};

    // The name stands in a different column of each kind of table: 1 for functions, 2 for blocks
    // and 3 for events, counted from zero.
    EXPECT_EQ(column(rows_of(function_table_rows(function_list, by_hits)), 1), Texts{c.cell});
    EXPECT_EQ(column(rows_of(block_table_rows(block_list, by_hits)), 2), Texts{c.cell});
    EXPECT_EQ(column(rows_of(event_log_rows(log)), 3), Texts{c.cell});
  }
}

// A breakpoint of the user's outside every function shows an empty name; the
// rows keep the log's order even when the clock went back.
TEST_F(ReportTables, HitsOutsideEveryFunctionShowAnEmptyName) {
  const StatsTable table = table_of({{0x4A0, 30, 3}, {0x5000, 20, 2}});
  RankedList list = make_ranked_list(table);
  const std::vector<Row> blocks = rows_of(block_table_rows(list, by_hits));
  EXPECT_EQ(column(blocks, 1), (Texts{"0x4A0", "0x5000"}));
  EXPECT_EQ(column(blocks, 2), (Texts{"alpha", ""}));

  // The third hit is earlier than the two before it and must stay third; sorting by time would
  // move it to the front.
  const HitLog log = {hit(0x4A0, 10, 0, 0, 7),    hit(0x5000, 10, 0, 0, 7),
                      hit(0x4C8, 9, 59, 59, 999), hit(0x7F0, 10, 0, 1, 0),
                      hit(0x800, 10, 0, 1, 500),  hit(0x5000, 10, 0, 2, 0)};
  const std::vector<Row> events = rows_of(event_log_rows(log));
  EXPECT_EQ(column(events, 1), (Texts{"10:00:00.7", "10:00:00.7", "09:59:59.999", "10:00:01.0",
                                      "10:00:01.500", "10:00:02.0"}));
  EXPECT_EQ(column(events, 2), (Texts{"0x4A0", "0x5000", "0x4C8", "0x7F0", "0x800", "0x5000"}));
  EXPECT_EQ(column(events, 3), (Texts{"alpha", "", "alpha", "beta", "beta", ""}));
  for (const Row& r : events) EXPECT_FALSE(r.closed);
}

}  // namespace
}  // namespace brenk
