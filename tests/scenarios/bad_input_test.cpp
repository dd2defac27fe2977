// Bad input to the host: one clear line on standard error naming the file,
// the position and the problem, and exit status 2.
#include <gtest/gtest.h>

#include "run_host.hpp"

namespace brenk::testing {
namespace {

struct BadScenario {
  const char* name;
  const char* json;
  std::vector<std::string> expected;  // texts the error line must hold
};

const BadScenario kBadScenarios[] = {
    {"NotJson", "{\"heads\": [\n  {\"ea\": 1,}\n]}", {"line 2, column 12", "not valid JSON"}},
    {"UnknownTopLevelKey", R"({"bogus": 1})", {"/bogus", "unknown key \"bogus\""}},
    {"UnknownHeadKey", R"({"heads": [{"ea": "0x10", "sz": 2}]})", {"/heads/0/sz", "unknown key"}},
    {"BadAddress", R"({"heads": [{"ea": "0xZZ"}]})", {"/heads/0/ea", "bad address \"0xZZ\""}},
    {"AddressAbove32Bits", R"({"breakpoints": ["0x100000000"]})", {"/breakpoints/0", "bad address"}},
    {"NegativeAddress", R"({"breakpoints": [-1]})", {"/breakpoints/0", "bad address"}},
    {"OverlappingFunctions",
     R"({"functions": [{"start": "0x10", "end": "0x20"}, {"start": "0x18", "end": "0x30"}]})",
     {"/functions/1", "overlaps the function at 0x10"}},
    {"OverlappingHeads", R"({"heads": [{"ea": 16, "size": 4}, {"ea": 18}]})",
     {"/heads/1", "overlaps the item at 0x10"}},
    {"UnknownStep", R"({"script": [{"do": "jump"}]})", {"/script/0/do", "unknown step \"jump\""}},
    {"BadClock", R"({"script": [{"do": "exec", "ea": 1, "clock": "10:15"}]})",
     {"/script/0/clock", "bad clock"}},
    {"ProcessWithoutDebugger", R"({"debugger": false, "process": "running"})",
     {"/process", "needs a debugger"}},
    {"ExecWithoutProcess", R"({"script": [{"do": "add_bpt", "ea": 16}, {"do": "exec", "ea": "0x10"}]})",
     {"/script/1", "step \"exec 0x10\" cannot happen", "no process is running"}},
    {"ExitWithoutProcess", R"({"script": [{"do": "exit", "code": 0}]})",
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
  EXPECT_EQ(r.err.rfind(file.string() + ": ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const std::string& text : GetParam().expected)
    EXPECT_NE(r.err.find(text), std::string::npos) << "missing \"" << text << "\" in " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BadScenarioTest, ::testing::ValuesIn(kBadScenarios),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BadInput, MissingScenarioFile) {
  RunResult r = run_program({BRENK_HOST, "--plugin", BRENK_PLUGIN, "--scenario", "/nonexistent.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("/nonexistent.json: cannot open"), std::string::npos) << r.err;
}

TEST(BadInput, BadCommandLines) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--scenario"},
                                        {},
                                        {"--attach", "x", "prog"},
                                        {"--scenario", "a.json", "prog"}}) {
    args.insert(args.begin(), BRENK_HOST);
    RunResult r = run_program(args);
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
  RunResult r =
      run_program({BRENK_HOST, "--plugin", GetParam().path, "--scenario", BRENK_DEMO_SCENARIO});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(GetParam().path), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(GetParam().expected), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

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
