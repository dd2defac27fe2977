// Whole runs of the host over the scenario files of cases/: each folder holds
// scenario.json and what the run must give — "stdout" exactly, and when
// present "trace" (the request trace) exactly, "report.html" (the written
// report, from the folder's "template.htm"), "status" (the exit status,
// default 0) and "stderr" (a text the error output must contain). A folder
// with "old_report.html" starts with that report in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "run_host.hpp"

namespace brenk::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(BRENK_CASES))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ScenarioCase : public ::testing::TestWithParam<std::string> {};

TEST_P(ScenarioCase, RunGivesTheExpectedOutput) {
  const fs::path dir = fs::path(BRENK_CASES) / GetParam();
  TempDir home;
  const fs::path folder = home.path() / "plugins" / "brenk";
  fs::create_directories(folder);
  if (fs::exists(dir / "template.htm")) fs::copy_file(dir / "template.htm", folder / "template.htm");
  if (fs::exists(dir / "old_report.html"))
    fs::copy_file(dir / "old_report.html", folder / "results.html");
  const fs::path trace = home.path() / "trace.txt";

  RunResult r = run_program({BRENK_HOST, "--idadir", home.path().string(), "--plugin", BRENK_PLUGIN,
                             "--trace", trace.string(), "--scenario", (dir / "scenario.json").string()},
                            {"TZ=UTC"});

  int expected_status = fs::exists(dir / "status") ? std::stoi(read_file(dir / "status")) : 0;
  EXPECT_EQ(r.status, expected_status) << r.err;
  EXPECT_EQ(r.out, read_file(dir / "stdout"));
  if (fs::exists(dir / "stderr")) {
    std::string wanted = read_file(dir / "stderr");
    while (!wanted.empty() && wanted.back() == '\n') wanted.pop_back();
    EXPECT_NE(r.err.find(wanted), std::string::npos) << r.err;
  }
  if (fs::exists(dir / "trace")) {
    EXPECT_EQ(read_file(trace), read_file(dir / "trace"));
  }
  if (fs::exists(dir / "report.html")) {
    EXPECT_EQ(read_file(folder / "results.html"), read_file(dir / "report.html"));
  }
  // Nothing but the report is left in the plug-in folder.
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "template.htm" || name == "results.html") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioCase, ::testing::ValuesIn(case_names()),
                         [](const auto& p) {
                           std::string n = p.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace brenk::testing
