// Bad input to the host: one clear line on standard error naming the file,
// the position and the problem, and exit status 2.
#include <gtest/gtest.h>

#include "run_host.hpp"

namespace brenk::testing {
namespace {

// One refused scenario, checked by fragments: the error line may word the rest as it likes, unlike
// Refusal below, which fixes the whole line.
struct BadScenario {
  // Becomes the end of the test's name through the generator below, so it must be unique and hold
  // only letters and digits.
  const char* name;
  const char* json;
  std::vector<std::string> expected;  // texts the error line must hold
};

const BadScenario kBadScenarios[] = {
    {"NotJson", "{\"heads\": [\n  {\"ea\": 1,}\n]}", {"line 2, column 12", "not valid JSON"}},
    {"UnknownTopLevelKey", R"({"bogus": 1})", {"/bogus", "unknown key \"bogus\""}},
    {"UnknownHeadKey", R"({"heads": [{"ea": "0x10", "sz": 2}]})", {"/heads/0/sz", "unknown key"}},
    {"BadAddress", R"({"heads": [{"ea": "0xZZ"}]})", {"/heads/0/ea", "bad address \"0xZZ\""}},
    {"AddressAbove32Bits",
     R"({"breakpoints": ["0x100000000"]})",
     {"/breakpoints/0", "bad address"}},
    {"NegativeAddress", R"({"breakpoints": [-1]})", {"/breakpoints/0", "bad address"}},
    {"OverlappingFunctions",
     R"({"functions": [{"start": "0x10", "end": "0x20"}, {"start": "0x18", "end": "0x30"}]})",
     {"/functions/1", "overlaps the function at 0x10"}},
    {"OverlappingHeads",
     R"({"heads": [{"ea": 16, "size": 4}, {"ea": 18}]})",
     {"/heads/1", "overlaps the item at 0x10"}},
    {"UnknownStep", R"({"script": [{"do": "jump"}]})", {"/script/0/do", "unknown step \"jump\""}},
    {"BadClock",
     R"({"script": [{"do": "exec", "ea": 1, "clock": "10:15"}]})",
     {"/script/0/clock", "bad clock"}},
    {"ProcessWithoutDebugger",
     R"({"debugger": false, "process": "running"})",
     {"/process", "needs a debugger"}},
    {"ExecWithoutProcess",
     R"({"script": [{"do": "add_bpt", "ea": 16}, {"do": "exec", "ea": "0x10"}]})",
     {"/script/1", "step \"exec 0x10\" cannot happen", "no process is running"}},
    {"ExitWithoutProcess",
     R"({"script": [{"do": "exit", "code": 0}]})",
     {"/script/0", "no process is running"}},
};

class BadScenarioTest : public ::testing::TestWithParam<BadScenario> {};

TEST_P(BadScenarioTest, ExitsWithStatus2AndOneLineNamingFileAndPosition) {
  TempDir dir;
  const auto file = dir.path() / "bad.json";
  write_file(file, GetParam().json);
  RunResult r = run_program({BRENK_HOST, "--plugin", BRENK_PLUGIN, "--idadir", dir.path().string(),
                             "--scenario", file.string()});
  EXPECT_EQ(r.status, 2);
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // line begins with the file name.
  EXPECT_EQ(r.err.rfind(file.string() + ": ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Each text is looked for on its own; their order in the line is not checked.
  for (const std::string& text : GetParam().expected)
    EXPECT_NE(r.err.find(text), std::string::npos) << "missing \"" << text << "\" in " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BadScenarioTest, ::testing::ValuesIn(kBadScenarios),
                         [](const auto& p) { return std::string(p.param.name); });

// Text that once brought the host down or flooded standard error: no depth or
// size of a value makes the line longer than a short excerpt, and every
// problem of the text itself has a line and column.
constexpr std::size_t kDeep = 80000;
// 10,485,760 characters. HugeUnterminatedString spells out a column derived from this number, so
// change the two together.
constexpr std::size_t kTenMegabytes = 10 << 20;

// One refused scenario whose error line is compared in full, so any change to the wording or to
// the length of an excerpt shows up here.
struct Refusal {
  const char* name;
  std::string (*scenario)();  // the text; made on demand, as some are large
  const char* line;           // the whole standard error after "FILE: "
};

// Level 65 is the first one refused, and the column is that of the bracket opening it. In
// DeepValueOfAKey the object is level 1 and its first 13 characters precede the arrays, so the
// 64th array bracket is the offender, at 13 + 64 = 77. HugeUnterminatedString has 19 characters up
// to and including the opening quote, so the column just past the end is 19 + 10485760 + 1 =
// 10485780.
const Refusal kRefusals[] = {
    {"DeepArrays", [] { return std::string(kDeep, '[') + std::string(kDeep, ']'); },
     "line 1, column 65: nesting deeper than 64 levels"},
    {"DeepValueOfAKey",
     [] { return R"({"debugger": )" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}"; },
     "line 1, column 77: nesting deeper than 64 levels"},
    {"DeepObjectsInAStep",
     [] {
       std::string text = "{\"script\": [\n{\"do\": ";
       // Each round adds one level and 5 characters. Level 65 is therefore the 62nd nested object,
       // at column 7 + 61 * 5 + 1 = 313.
       for (std::size_t i = 0; i < kDeep; ++i) text += "{\"a\":";
       // Every bracket is closed again, leaving the depth as the only fault in the JSON syntax.
       return text + "1" + std::string(kDeep, '}') + "}]}";
     },
     "line 2, column 313: nesting deeper than 64 levels"},
    {"HugeBadAddress",
     [] { return R"({"breakpoints": ["0x)" + std::string(kTenMegabytes, 'Z') + R"("]})"; },
     "/breakpoints/0: bad address \"0xZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\"... "
     "(expected \"0x...\" or a number below 2^32)"},
    {"HugeUnknownKey", [] { return "{\"" + std::string(kTenMegabytes, 'k') + "\": 1}"; },
     "/kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...: "
     "unknown key \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"..."},
    {"KeyWithLineBreakSlashAndTilde", [] { return std::string(R"({"a\nb/c~": 1})"); },
     R"(/a\nb~1c~0: unknown key "a\nb/c~")"},
    {"ContainerWhereAFlagBelongs",
     [] { return std::string(R"({"debugger": [[1, 2], {"a": 3}]})"); },
     "/debugger: expected true or false, got [...]"},
    {"NumberOverflow", [] { return std::string(R"({"heads": 1e999})"); },
     "line 1, column 11: number overflow parsing '1e999'"},
    {"HugeNumber", [] { return R"({"heads": 1)" + std::string(kTenMegabytes, '0') + "}"; },
     "line 1, column 11: number overflow parsing '1000000000000000000000000000000000000000...'"},
    {"HugeUnterminatedString",
     [] { return R"({"root_filename": ")" + std::string(kTenMegabytes, 'a'); },
     "line 1, column 10485780: not valid JSON: syntax error while parsing value - invalid "
     "string: missing closing quote; last read: '\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...'"},
    {"LineBreakInAString", [] { return std::string("{\"root_filename\": \"a\nb\"}"); },
     "line 1, column 21: not valid JSON: syntax error while parsing value - invalid string: "
     "control character U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"a<U+000A>'"},
    {"ExitCodeAboveInt",
     [] { return std::string(R"({"script": [{"do": "exit", "code": 4294967296}]})"); },
     "/script/0/code: expected an integer exit code, got 4294967296"},
};

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, ExitsWithStatus2AndOneShortLine) {
  TempDir dir;
  const auto file = dir.path() / "bad.json";
  write_file(file, GetParam().scenario());
  RunResult r = run_program({BRENK_HOST, "--plugin", BRENK_PLUGIN, "--idadir", dir.path().string(),
                             "--scenario", file.string()});
  EXPECT_EQ(r.status, 2);
  // An assertion that stops the test, so that an oversized error output is reported by its size
  // and not printed in full by the comparison below.
  ASSERT_LT(r.err.size(), 1000u) << "standard error of " << r.err.size() << " bytes";
  EXPECT_EQ(r.err, file.string() + ": " + GetParam().line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BadInput, MissingScenarioFile) {
  RunResult r =
      run_program({BRENK_HOST, "--plugin", BRENK_PLUGIN, "--scenario", "/nonexistent.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("/nonexistent.json: cannot open"), std::string::npos) << r.err;
}

TEST(BadInput, BadCommandLines) {
  // The first element names its type because the compiler deduces the list's element type from it;
  // the bare braces after it give none. The loop variable is a copy, as the list's elements are
  // const and the body inserts into it.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--scenario"},
                                        {},
                                        {"--attach", "x", "prog"},
                                        {"--scenario", "a.json", "prog"}}) {
    // run_program starts its first element as the program, so the host's path must lead.
    args.insert(args.begin(), BRENK_HOST);
    RunResult r = run_program(args);
    // The insertion above also makes back() valid for the case without arguments.
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

struct BadPlugin {
  const char* name;
  std::string path;
  const char* expected;
};

class BadPluginTest : public ::testing::TestWithParam<BadPlugin> {};

TEST_P(BadPluginTest, IsRefusedWithStatus2) {
  // The scenario is the same in each case, so the cases differ only in the plug-in.
  RunResult r =
      run_program({BRENK_HOST, "--plugin", GetParam().path, "--scenario", BRENK_DEMO_SCENARIO});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(GetParam().path), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(GetParam().expected), std::string::npos) << r.err;
  // The refusal must come before the host prints anything to standard output.
  EXPECT_TRUE(r.out.empty());
}

// The cases fail at successive stages: a file that exists but is no library and a path that does
// not exist both fail to load, the next library loads but lacks the PLUGIN symbol, and the last
// exports a descriptor whose first field is 75, the number the message must repeat.
INSTANTIATE_TEST_SUITE_P(
    Plugins, BadPluginTest,
    ::testing::Values(BadPlugin{"NotALibrary", BRENK_DEMO_SCENARIO, "cannot load the plug-in"},
                      BadPlugin{"Missing", "/nonexistent/brenk.so", "cannot load the plug-in"},
                      BadPlugin{"NoDescriptor", BRENK_NO_DESCRIPTOR_PLUGIN, "exports no PLUGIN"},
                      BadPlugin{"OtherVersion", BRENK_OLD_VERSION_PLUGIN,
                                "plug-in interface version 75"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace brenk::testing
