// The report: the template with its placeholders replaced, written beside it.
#include "report/report.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "analysis/event_analysis.hpp"
#include "test_kernel.hpp"
#include "zone_guard.hpp"

namespace brenk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::TestKernel;

using testing::ZoneGuard;

// Binary mode keeps "\r\n", zero bytes and bytes that are not valid UTF-8 exactly as the test
// gives them.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reads the raw bytes, so line ends compare exactly. A file that can't be opened reads as the
// empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::int64_t kTenOClock = 1700006400 + 10 * 3600;  // 2023-11-15 10:00:00 UTC
// Every hit falls in the same second and differs only in its milliseconds, which the event rows
// show after "10:00:00.".
HitEvent hit(ea_t address, std::uint16_t millis) {
  return HitEvent{address, HitTime{kTenOClock, millis, 0, 0}};
}

// The length matters: if a shorter report were written over this one without cutting the file, the
// old tail would remain and the comparison would fail.
const std::string kOldReport = [] {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "a report of an earlier run, longer than any new one\n";
  return text;
}();
// The message expected from each run of the report; an error message follows it when the run
// fails.
constexpr char kGenerating[] = "Generating the output file...\n";

// A plug-in folder in a fresh temporary host directory.
class Report : public ::testing::Test {
 protected:
  Report() {
    // mkdtemp() writes the name it chose over the X's, so the pattern has to be a writable array
    // and not a literal.
    char pattern[] = "/tmp/brenk-report-XXXXXX";
    root_ = ::mkdtemp(pattern);
    folder_ = root_ / "plugins" / "brenk";
    fs::create_directories(folder_);
    // Points the host directory at the temporary one, so that the report finds its template and
    // writes its result in folder_.
    kernel_.kernel().set_idadir(root_.string());
  }
  ~Report() override { fs::remove_all(root_); }

  // alpha (or `first_function`) 0x4A0-0x600 (blocks 0x4A0, 0x4C8), beta
  // 0x7F0-0x900 (block 0x7F0), gamma 0x9C0-0xA00 (block 0x9C0).
  void add_program(const char* first_function = "alpha") {
    // Gives the figures the tests count on: 3 functions and, with one breakpoint at each listed
    // address, 4 blocks. It has to run before the tables are built, since they take their entries
    // from the database and the breakpoints.
    Database& db = kernel_.db();
    db.add_function(0x4A0, 0x600, first_function);
    db.add_function(0x7F0, 0x900, "beta");
    db.add_function(0x9C0, 0xA00, "gamma");
    for (ea_t ea : {0x4A0u, 0x4C8u, 0x7F0u, 0x9C0u}) {
      db.add_head(ea, 4, true);
      kernel_.kernel().add_breakpoint(ea);
    }
    db.input_file_path = "C:\\prog\\a.exe";
  }

  // Analyses `log` and makes the report from `text`, over an earlier report;
  // the messages of the report alone are kept.
  void generate(const std::string& text, const HitLog& log) {
    // The steps depend on their order. The tables are built from the program, analyze_events()
    // fills in their figures, and the ranked lists point to the tables' entries, so the tables
    // must outlive the lists. The messages are cleared last before the report, which drops those
    // of the analysis.
    write_file(folder_ / "template.htm", text);
    write_file(report_path(), kOldReport);
    BlockTable blocks = build_block_table();
    FunctionTable functions = build_function_table();
    const std::vector<ea_t> addresses = analyze_events(log, blocks, functions);
    RankedList block_list = make_ranked_list(blocks);
    RankedList function_list = make_ranked_list(functions);
    kernel_.clear();
    generate_report(log, addresses, block_list, function_list);
  }

  fs::path report_path() const { return folder_ / "results.html"; }

  // The expected event rows show ten o'clock, which holds only in UTC.
  ZoneGuard zone_{"UTC"};
  TestKernel kernel_;
  fs::path root_;
  fs::path folder_;
};

// Alpha's start is hit at 0 and 400 ms, which gives it 2 hits, 400 ms and an average of 200.00 ms.
// The hit at 0x4C8 is not at a function's start, so it counts for that block but not as a hit of
// alpha. In all, 1 of 3 functions and 2 of 4 blocks are hit.
const HitLog kLog = {hit(0x4A0, 0), hit(0x4C8, 100), hit(0x4A0, 400)};
// The distinct addresses of kLog, for the tests that call generate_report() without running
// analyze_events() first.
const std::vector<ea_t> kLogAddresses = {0x4A0, 0x4C8};
// kLog's row of alpha in a function table, and its event rows.
const std::string kAlphaRow =
    R"(<tr class="evenLine"><td style="text-align:center">1</td>)"
    R"(<td style="text-align:left">alpha</td>)"
    R"(<td style="text-align:center">0x4A0</td><td style="text-align:right">400 ms</td>)"
    R"(<td style="text-align:right">100.00 %</td><td style="text-align:right">2</td>)"
    R"(<td style="text-align:right">100.00 %</td>)"
    R"(<td style="text-align:right">200.00 ms</td></tr>)";
// No row closings here, unlike kAlphaRow: the event log's rows end with their last cell.
const std::string kEventRows =
    R"(<tr class="evenLine"><td style="text-align:center">1</td>)"
    R"(<td style="text-align:center">10:00:00.0</td>)"
    R"(<td style="text-align:center">0x4A0</td><td style="text-align:left">alpha</td>)"
    R"(<tr class="oddLine"><td style="text-align:center">2</td>)"
    R"(<td style="text-align:center">10:00:00.100</td>)"
    R"(<td style="text-align:center">0x4C8</td><td style="text-align:left">alpha</td>)"
    R"(<tr class="evenLine"><td style="text-align:center">3</td>)"
    R"(<td style="text-align:center">10:00:00.400</td>)"
    R"(<td style="text-align:center">0x4A0</td><td style="text-align:left">alpha</td>)";

// The last two fields have defaults, so a case names a path or a function only when it matters.
// `name` becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores.
struct TemplateCase {
  const char* name;
  std::string text;
  std::string report;
  const char* input_path = "C:\\prog\\a.exe";
  const char* first_function = "alpha";
};

// Must stay below kAlphaRow and kEventRows, whose text it copies while the file's globals are
// initialised in order. In "SharedPercentSign" the pass for the functions runs before the one for
// the blocks and takes the percent sign both would need, which leaves "%NUMBER_OF_BLOCKS"
// unfinished. The zero byte's case needs the `s` suffix, as a plain literal would end at that
// byte.
const TemplateCase kTemplates[] = {
    {"NoPlaceholders", "<html>\r\n\tcaf\xC3\xA9 \xFF 100% %done% %%\n</html>",
     "<html>\r\n\tcaf\xC3\xA9 \xFF 100% %done% %%\n</html>"},
    {"Empty", "", ""},
    {"PlaceholderTwice", "%NUMBER_OF_FUNCTIONS%-%NUMBER_OF_FUNCTIONS%", "3-3"},
    {"SharedPercentSign", "%NUMBER_OF_BLOCKS%NUMBER_OF_FUNCTIONS%", "%NUMBER_OF_BLOCKS3"},
    {"LowerCaseIsNoPlaceholder", "%number_of_functions% %Filename%",
     "%number_of_functions% %Filename%"},
    {"LineEndsKept", "a\r\n%NUMBER_OF_BLOCKS%\r\n\nb\n", "a\r\n4\r\n\nb\n"},
    {"ZeroByteEndsTheDocument", "x%NUMBER_OF_FUNCTIONS%\0%NUMBER_OF_BLOCKS%y"s, "x3"},
    {"SummaryFigures",
     "%NUMBER_OF_FUNCTIONS%/%NUMBER_OF_HIT_FUNCTIONS%/%NUMBER_OF_HIT_FUNCTIONS_PERCENTAGE%/"
     "%NUMBER_OF_NOT_HIT_FUNCTIONS%/%NUMBER_OF_NOT_HIT_FUNCTIONS_PERCENTAGE%|"
     "%NUMBER_OF_BLOCKS%/%NUMBER_OF_HIT_BLOCKS%/%NUMBER_OF_HIT_BLOCKS_PERCENTAGE%/"
     "%NUMBER_OF_NOT_HIT_BLOCKS%/%NUMBER_OF_NOT_HIT_BLOCKS_PERCENTAGE%",
     "3/1/33.33/2/66.67|4/2/50.00/2/50.00"},
    {"InputPath", "<title>%FILENAME%</title>", "<title>C:\\prog\\a.exe</title>"},
    {"PathHoldingItsOwnPlaceholder", "[%FILENAME%]", "[C:\\in\\&#37;FILENAME&#37;.exe]",
     "C:\\in\\%FILENAME%.exe"},
    {"PathHoldingALaterPlaceholder", "[%FILENAME%]", "[/x/&#37;NUMBER_OF_FUNCTIONS&#37;.elf]",
     "/x/%NUMBER_OF_FUNCTIONS%.elf"},
    // Inserted text is never read as a placeholder by a later pass.
    {"PathAndNameHoldingTheEventLogsPlaceholder", "[%FILENAME%][%FUNCTIONS_BY_HITS%]",
     "[/x/&#37;ALL_EVENTS&#37;/prog]"
     R"([<tr class="evenLine"><td style="text-align:center">1</td>)"
     R"(<td style="text-align:left">100&#37;_&#37;ALL_EVENTS&#37;</td>)"
     R"(<td style="text-align:center">0x4A0</td><td style="text-align:right">400 ms</td>)"
     R"(<td style="text-align:right">100.00 %</td><td style="text-align:right">2</td>)"
     R"(<td style="text-align:right">100.00 %</td>)"
     R"(<td style="text-align:right">200.00 ms</td></tr>])",
     "/x/%ALL_EVENTS%/prog", "100%_%ALL_EVENTS%"},
    {"PathIsEscaped", "%FILENAME%", "/a&amp;b/&lt;c&gt;&quot;&#39;.exe", "/a&b/<c>\"'.exe"},
    {"FunctionRows", "[%FUNCTIONS_BY_HITS%]", "[" + kAlphaRow + "]"},
    {"EventRows", "[%ALL_EVENTS%]", "[" + kEventRows + "]"},
};

class ReportTemplate : public Report, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(ReportTemplate, ReplacesPlaceholdersAndOverwritesTheEarlierReport) {
  const TemplateCase& c = GetParam();
  add_program(c.first_function);
  // Set after add_program(), which puts in its own path.
  kernel_.db().input_file_path = c.input_path;
  generate(c.text, kLog);
  EXPECT_EQ(read_file(report_path()), c.report);
  EXPECT_EQ(kernel_.messages(), kGenerating);
  // The temporary file must be gone once the report has been renamed into place.
  EXPECT_FALSE(fs::exists(folder_ / "results.html.part"));
}

INSTANTIATE_TEST_SUITE_P(Templates, ReportTemplate, ::testing::ValuesIn(kTemplates),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Holds the summary figures and all six tables. Each table is followed by a bar, so with empty
// tables the report ends in seven bars: the one after the block figures and one per table.
constexpr char kEverything[] =
    "%NUMBER_OF_FUNCTIONS%/%NUMBER_OF_HIT_FUNCTIONS%/%NUMBER_OF_HIT_FUNCTIONS_PERCENTAGE%/"
    "%NUMBER_OF_NOT_HIT_FUNCTIONS%/%NUMBER_OF_NOT_HIT_FUNCTIONS_PERCENTAGE%|"
    "%NUMBER_OF_BLOCKS%/%NUMBER_OF_HIT_BLOCKS%/%NUMBER_OF_HIT_BLOCKS_PERCENTAGE%/"
    "%NUMBER_OF_NOT_HIT_BLOCKS%/%NUMBER_OF_NOT_HIT_BLOCKS_PERCENTAGE%|"
    "%FUNCTIONS_BY_HITS%|%FUNCTIONS_BY_TIME%|%FUNCTIONS_BY_AVERAGE_TIME%|"
    "%BLOCKS_BY_HITS%|%BLOCKS_BY_TIME%|%ALL_EVENTS%|";

TEST_F(Report, RunWithoutHitsIsWrittenWithEmptyTables) {
  add_program();
  generate(kEverything, {});
  EXPECT_EQ(read_file(report_path()), "3/0/0.00/3/100.00|4/0/0.00/4/100.00|||||||");
  EXPECT_EQ(kernel_.messages(), kGenerating);
}

// With a total of zero both shares are 0.00, so the share not hit can't be worked out as 100 less
// the share hit.
TEST_F(Report, DatabaseWithoutFunctionsOrBreakpointsShowsZeroShares) {
  generate(kEverything, {});
  EXPECT_EQ(read_file(report_path()), "0/0/0.00/0/0.00|0/0/0.00/0/0.00|||||||");
}

TEST_F(Report, MissingTemplateLeavesAnEarlierReportUntouched) {
  const std::pair<const char*, void (*)(const fs::path&)> cases[] = {
      {"no template", [](const fs::path&) {}},
      {"template is a folder",
       [](const fs::path& folder) { fs::create_directory(folder / "template.htm"); }},
  };
  add_program();
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from an empty folder, so nothing from the one before it, such as the folder
    // named like the template, carries over.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    write_file(report_path(), kOldReport);
    make(folder_);
    BlockTable blocks = build_block_table();
    FunctionTable functions = build_function_table();
    RankedList block_list = make_ranked_list(blocks);
    RankedList function_list = make_ranked_list(functions);
    kernel_.clear();

    // Called directly, as generate() would write a template first.
    generate_report(kLog, kLogAddresses, block_list, function_list);

    EXPECT_EQ(kernel_.messages(), std::string(kGenerating) + "Could not read template file\n");
    EXPECT_EQ(read_file(report_path()), kOldReport);
    EXPECT_FALSE(fs::exists(folder_ / "results.html.part"));
  }

  // Without even a plug-in folder the message is the same, and the report must not create the
  // folder.
  fs::remove_all(root_ / "plugins");
  RankedList none;
  kernel_.clear();
  generate_report(kLog, kLogAddresses, none, none);
  EXPECT_EQ(kernel_.messages(), std::string(kGenerating) + "Could not read template file\n");
  EXPECT_FALSE(fs::exists(root_ / "plugins"));
}

// The report goes to "results.html.part" first and is renamed over
// "results.html": when either step fails, no truncated report is left.
TEST_F(Report, FailedWriteIsReportedAndLeavesNoTruncatedReport) {
  add_program();
  {
    SCOPED_TRACE("temporary file cannot be made");
    // A folder under the temporary file's name makes opening it for writing fail. The earlier
    // report is then still whole, because nothing touches it before the rename.
    fs::create_directory(folder_ / "results.html.part");
    generate("%NUMBER_OF_FUNCTIONS%", kLog);  // over kOldReport
    EXPECT_EQ(kernel_.messages(), std::string(kGenerating) + "Could not write report file " +
                                      report_path().string() + ": Is a directory\n");
    EXPECT_EQ(read_file(report_path()), kOldReport);
    // The second part needs the temporary file to be writable again, so that the failure comes
    // from the rename.
    fs::remove(folder_ / "results.html.part");
  }
  {
    SCOPED_TRACE("report cannot be replaced");
    fs::remove(report_path());
    // Here the temporary file can be written, but a file can't be renamed over a folder.
    // generate() is of no use, since it writes an earlier report to this very path. The temporary
    // file has to be removed after the failure.
    fs::create_directory(report_path());
    write_file(folder_ / "template.htm", "%NUMBER_OF_FUNCTIONS%");
    BlockTable blocks = build_block_table();
    FunctionTable functions = build_function_table();
    RankedList block_list = make_ranked_list(blocks);
    RankedList function_list = make_ranked_list(functions);
    kernel_.clear();
    generate_report(kLog, kLogAddresses, block_list, function_list);
    EXPECT_EQ(kernel_.messages(), std::string(kGenerating) + "Could not write report file " +
                                      report_path().string() + ": Is a directory\n");
    EXPECT_TRUE(fs::is_directory(report_path()));
    EXPECT_FALSE(fs::exists(folder_ / "results.html.part"));
  }
}

// Picks out the left-aligned cells, which in all the tables are the ones holding names, and
// returns them in the order they stand in the report, across table borders.
std::vector<std::string> names_in(const std::string& rows) {
  static const std::regex name_re(R"re(text-align:left">([^<]*)<)re");
  std::vector<std::string> names;
  for (std::sregex_iterator it(rows.begin(), rows.end(), name_re), end; it != end; ++it)
    names.push_back((*it)[1]);
  return names;
}

// The list's present order, including entries without hits, which no table shows.
std::vector<ea_t> addresses(const RankedList& list) {
  std::vector<ea_t> out;
  for (const ProfileStats* s : list) out.push_back(s->address);
  return out;
}

// The five tables rank the same two lists in the report's order, whether or
// not their placeholders occur. Functions end in average order: delta (20 ms
// over 1 hit) above gamma (40 ms over 4), then beta (30 ms over 14) and alpha
// (29 ms over 10), whose truncated averages tie, in the time table's order.
// Blocks end in time order, the tie at 5 ms in the hits table's order.
TEST_F(Report, TablesRankTheListsInTurnEvenWithoutTheirPlaceholders) {
  add_program();
  kernel_.db().add_function(0xB00, 0xC00, "delta");
  // Each table shows its own ranking, also when a later one ranks the list again.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"%FUNCTIONS_BY_AVERAGE_TIME%|%BLOCKS_BY_TIME%",
       {"delta", "gamma", "beta", "alpha", "beta", "alpha", "alpha"}},
      {"%FUNCTIONS_BY_HITS%|%BLOCKS_BY_HITS%|%FUNCTIONS_BY_AVERAGE_TIME%|%BLOCKS_BY_TIME%",
       {"beta", "alpha", "gamma", "delta", "alpha", "alpha", "beta", "delta", "gamma", "beta",
        "alpha", "beta", "alpha", "alpha"}},
  };
  for (const auto& [text, expected_names] : cases) {
    SCOPED_TRACE(text);
    // The test does these steps itself instead of calling generate(), because the figures are set
    // by hand and an analysis would fill in others.
    write_file(folder_ / "template.htm", text);
    const BlockTable blocks = build_block_table();
    const FunctionTable functions = build_function_table();
    *functions.find(0x4A0) = {0x4A0, 29, 10};
    *functions.find(0x7F0) = {0x7F0, 30, 14};
    *functions.find(0x9C0) = {0x9C0, 40, 4};
    *functions.find(0xB00) = {0xB00, 20, 1};
    *blocks.find(0x4A0) = {0x4A0, 5, 1};
    *blocks.find(0x4C8) = {0x4C8, 5, 3};
    *blocks.find(0x7F0) = {0x7F0, 9, 1};
    RankedList block_list = make_ranked_list(blocks);
    RankedList function_list = make_ranked_list(functions);

    generate_report(kLog, kLogAddresses, block_list, function_list);

    // Checked for the empty template too. By time the functions stand as gamma, beta, alpha,
    // delta; the averages 20, 10, 2 and 2 then move delta to the front and leave beta before
    // alpha.
    EXPECT_EQ(addresses(function_list), (std::vector<ea_t>{0xB00, 0x9C0, 0x7F0, 0x4A0}));
    // 0x4C8 comes before 0x4A0 only because the ranking by hits (3 against 1) ran first and the
    // tie at 5 ms kept its order. The names can't show this, as both blocks read "alpha".
    EXPECT_EQ(addresses(block_list), (std::vector<ea_t>{0x7F0, 0x4C8, 0x4A0, 0x9C0}));
    EXPECT_EQ(names_in(read_file(report_path())), expected_names);
  }
}

// Table rows are written where their placeholders were. A table without rows
// is the empty text and can join the text around it into a placeholder of a
// later pass, as an inserted path can; rows never can.
TEST_F(Report, TableRowsAmidTheTemplatesText) {
  // A hit inside alpha that is not its start: one block with hits, no function.
  const HitLog inner_hit = {hit(0x4C8, 0)};
  // The only hit has no time and is all there is, hence 0.00 % of the time and 100.00 % of the
  // hits.
  const std::string inner_block_row =
      R"(<tr class="evenLine"><td style="text-align:center">1</td>)"
      R"(<td style="text-align:center">0x4C8</td><td style="text-align:left">alpha</td>)"
      R"(<td style="text-align:right">0 ms</td><td style="text-align:right">0.00 %</td>)"
      R"(<td style="text-align:right">1</td><td style="text-align:right">100.00 %</td></tr>)";
  // `log` is a reference, so the logs are named objects that outlive the cases.
  struct Case {
    const char* name;
    std::string text;
    const HitLog& log;
    std::string report;
    const char* input_path = "C:\\prog\\a.exe";
  };
  const HitLog no_hits;
  // In the first case the empty function table turns "%BLOCKS_BY_%FUNCTIONS_BY_HITS%HITS%" into
  // "%BLOCKS_BY_HITS%", which the later block pass fills in. With kLog, alpha's row stands in
  // between and the halves never meet. The event log's pass is the last and runs once, so the
  // "%ALL_EVENTS%" it leaves behind stays in the report.
  const Case cases[] = {
      {"empty table joins the text around it", "[%BLOCKS_BY_%FUNCTIONS_BY_HITS%HITS%]", inner_hit,
       "[" + inner_block_row + "]"},
      {"rows keep the text around them apart", "[%BLOCKS_BY_%FUNCTIONS_BY_HITS%HITS%]", kLog,
       "[%BLOCKS_BY_" + kAlphaRow + "HITS%]"},
      {"an empty event log is put in once", "%ALL_%ALL_EVENTS%EVENTS%", no_hits, "%ALL_EVENTS%"},
      {"a path completes the event log's placeholder", "<%%FILENAME%%>", kLog,
       "<" + kEventRows + ">", "ALL_EVENTS"},
      {"a path completes a function table's placeholder", "<%%FILENAME%%>", kLog,
       "<" + kAlphaRow + ">", "FUNCTIONS_BY_TIME"},
      {"rows twice", "%FUNCTIONS_BY_HITS%|%ALL_EVENTS%%FUNCTIONS_BY_HITS%%ALL_EVENTS%", kLog,
       kAlphaRow + "|" + kEventRows + kAlphaRow + kEventRows},
  };
  add_program();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_.db().input_file_path = c.input_path;
    generate(c.text, c.log);
    EXPECT_EQ(read_file(report_path()), c.report);
    EXPECT_EQ(kernel_.messages(), kGenerating);
  }
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutSearchingInsertedText) {
  struct Case {
    std::string document;
    std::string placeholder;
    std::string value;
    std::string result;
  };
  // Two cases settle the order of the search: "aaa" with "aa" gives "ba", as matches are taken
  // from the left without overlap, and "aabb" without its "ab" gives "ab", as the text joined by a
  // removal is not searched again. An empty placeholder changes nothing.
  const Case cases[] = {
      {"a%X%b%X%", "%X%", "[%X%]", "a[%X%]b[%X%]"},
      {"abc", "", "zz", "abc"},
      {"", "%X%", "v", ""},
      {"%X%", "%X%", "", ""},
      {"%X%%X%", "%X%", "1", "11"},
      {"aaa", "aa", "b", "ba"},
      {"aabb", "ab", "", "ab"},
      {"aXb", "X", "XX", "aXXb"},
      {"no occurrence", "%X%", "v", "no occurrence"},
      {"%x% %X", "%X%", "v", "%x% %X"},
      {"a\0%X%b"s, "%X%", "\0"s, "a\0\0b"s},
  };
  for (const Case& c : cases) {
    // Replacing works in place, so it gets a copy and the message can still show the original.
    std::string document = c.document;
    replace_all(document, c.placeholder, c.value);
    EXPECT_EQ(document, c.result) << "\"" << c.document << "\" \"" << c.placeholder << "\"";
  }
}

TEST_F(Report, PluginFolderIsBelowTheHostsPluginDirectory) {
  // The folder comes without a slash at the end, so a file name has to be joined with one.
  EXPECT_EQ(plugin_folder(), root_.string() + "/plugins/brenk");
}

}  // namespace
}  // namespace brenk
