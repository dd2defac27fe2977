// brenk-export's files checked by the tools that read them: callgrind_annotate,
// genhtml, a JSON parser, and gcov's line counts of the same program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "profile_run.hpp"
#include "run_host.hpp"

namespace brenk::testing {
namespace {

const std::string kExport = BRENK_EXPORT;

// The DA lines of an lcov tracefile for `source`: line -> count.
std::map<int, std::uint64_t> lcov_lines(const std::string& info, const std::string& source) {
  std::map<int, std::uint64_t> lines;
  std::istringstream in(info);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SF:", 0) == 0) inside = line.substr(3) == source;
    if (inside && line.rfind("DA:", 0) == 0) {
      const std::size_t comma = line.find(',');
      lines[std::stoi(line.substr(3, comma - 3))] = std::stoull(line.substr(comma + 1));
    }
  }
  return lines;
}

// gcov's counts of the lines that ran code: line -> count.
std::map<int, std::uint64_t> gcov_lines(const std::string& text) {
  std::map<int, std::uint64_t> lines;
  static const std::regex row(R"(^ *([0-9]+)\*?: *([0-9]+):)");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) lines[std::stoi(m[2])] = std::stoull(m[1]);
  }
  return lines;
}

// The counts callgrind_annotate puts on the lines of `source` (the whole file
// shown): line -> count.
std::map<int, std::uint64_t> annotated_lines(const std::string& text, const std::string& source) {
  std::map<int, std::uint64_t> lines;
  std::istringstream in(text);
  std::string row;
  // The file is named as given, or relative to the current folder.
  const std::string header = "-- Auto-annotated source: ";
  auto names_source = [&](const std::string& r) {
    std::error_code error;
    return r.rfind(header, 0) == 0 &&
           std::filesystem::equivalent(r.substr(header.size()), source, error);
  };
  while (std::getline(in, row) && !names_source(row)) {
  }
  // A rule, the events' title and an empty row; then one row a line.
  for (int skip = 0; skip < 3 && std::getline(in, row); ++skip) {
  }
  static const std::regex counted(R"(^ *([0-9,]+) \([ 0-9.]+%\)  (.*)$)");
  int line = 0;
  while (std::getline(in, row) && row.rfind("----", 0) != 0) {
    if (row.empty()) break;  // the empty row after the file's last line
    std::smatch m;
    const bool has_count = std::regex_match(row, m, counted);
    const std::string text_part = has_count ? m[2].str() : row.substr(std::min<std::size_t>(row.size(), 14));
    if (text_part.rfind("=> ", 0) == 0) continue;  // a call, not a line of the file
    ++line;
    if (has_count) lines[line] = std::stoull(std::regex_replace(m[1].str(), std::regex(","), ""));
  }
  return lines;
}

TEST(Export, CallgrindJsonAndLcovOfTheCExampleAgreeWithTheReport) {
  TempDir dir;
  const std::string run = (dir.path() / "run.brk").string();
  const ProfileRun live = profile({BRENK_EXAMPLE_C}, {"--record", run});
  ASSERT_EQ(live.host.status, 0) << live.host.err;
  ASSERT_FALSE(live.hits.empty());

  // JSON: every block of the report, with the report's hits.
  const RunResult json = run_program({kExport, run, "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  std::map<std::uint32_t, std::uint32_t> hits;
  for (const auto& block : doc["blocks"]) {
    if (block["hits"].get<std::uint32_t>() != 0)
      hits[block["address"].get<std::uint32_t>()] = block["hits"].get<std::uint32_t>();
  }
  std::map<std::uint32_t, std::uint32_t> report_hits;
  for (const auto& [address, n] : live.hits)
    if (n != 0) report_hits[address] = n;
  EXPECT_EQ(hits, report_hits);
  EXPECT_EQ(doc["blocks"].size(), live.blocks.size());
  std::uint64_t fib_hits = 0;
  for (const auto& f : doc["functions"]) {
    if (f["name"] == "fib") {
      fib_hits = f["block_hits"].get<std::uint64_t>();
      EXPECT_EQ(f["hits"].get<std::uint64_t>(), 177u);  // fib(10) makes 177 calls
      EXPECT_EQ(f["line"].get<int>() > 0, true);
    }
  }

  // callgrind: read without complaint, fib's own hits as in the JSON.
  const std::string cg = (dir.path() / "callgrind.out").string();
  ASSERT_EQ(run_program({kExport, run, "--format", "callgrind", "-o", cg}).status, 0);
  const RunResult annotate = run_program({"/usr/bin/callgrind_annotate", cg});
  ASSERT_EQ(annotate.status, 0) << annotate.err;
  EXPECT_EQ(annotate.out.find("WARNING"), std::string::npos) << annotate.out;
  EXPECT_EQ(annotate.err.find("WARNING"), std::string::npos) << annotate.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(annotate.out, m, std::regex(R"(([0-9,]+) \([ 0-9.]+%\).*main\.c:fib )")))
      << annotate.out;
  EXPECT_EQ(std::regex_replace(m[1].str(), std::regex(","), ""), std::to_string(fib_hits));

  // lcov: genhtml takes it.
  const std::string info = (dir.path() / "run.info").string();
  ASSERT_EQ(run_program({kExport, run, "--format", "lcov", "-o", info}).status, 0);
  const RunResult genhtml =
      run_program({"/usr/bin/genhtml", "-q", "-o", (dir.path() / "html").string(), info});
  EXPECT_EQ(genhtml.status, 0) << genhtml.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "html" / "index.html"));
}

TEST(Export, LineCountsOfLcovAndCallgrindEqualGcovsOfTheSameProgram) {
  // The example built with gcov's counters, then run under brenk-host: every
  // line that gcov and the lcov export (or callgrind_annotate's Exec column)
  // both count has the same count.
  TempDir dir;
  const std::string program = (dir.path() / "prog").string();
  const RunResult built =
      run_program({"/usr/bin/gcc", "-O0", "-g", "--coverage", BRENK_EXAMPLE_C_SOURCE, "-o", program});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string run = (dir.path() / "run.brk").string();
  const RunResult live = run_program({BRENK_HOST, "--quiet", "--plugin", BRENK_PLUGIN, "-o",
                                      (dir.path() / "r.html").string(), "--record", run, "--",
                                      program});
  ASSERT_EQ(live.status, 0) << live.err;
  const RunResult gcov = run_program({"/usr/bin/gcov", "-t", "-o", dir.path().string(),
                                      (dir.path() / "prog-main.gcda").string()});
  ASSERT_EQ(gcov.status, 0) << gcov.err;
  const RunResult lcov = run_program({kExport, run, "--format", "lcov"});
  ASSERT_EQ(lcov.status, 0) << lcov.err;

  const std::string cg = (dir.path() / "callgrind.out").string();
  ASSERT_EQ(run_program({kExport, run, "--format", "callgrind", "-o", cg}).status, 0);
  const RunResult annotate = run_program({"/usr/bin/callgrind_annotate", "--auto=yes",
                                          "--show=Exec", "--context=100000", cg});
  ASSERT_EQ(annotate.status, 0) << annotate.err;

  const std::map<int, std::uint64_t> expected = gcov_lines(gcov.out);
  ASSERT_GT(expected.size(), 40u);
  const std::pair<const char*, std::map<int, std::uint64_t>> exports[] = {
      {"lcov", lcov_lines(lcov.out, BRENK_EXAMPLE_C_SOURCE)},
      {"callgrind", annotated_lines(annotate.out, BRENK_EXAMPLE_C_SOURCE)},
  };
  for (const auto& [name, got] : exports) {
    SCOPED_TRACE(name);
    std::size_t both = 0;
    for (const auto& [line, count] : got) {
      auto it = expected.find(line);
      if (it == expected.end()) continue;
      ++both;
      EXPECT_EQ(count, it->second) << "line " << line;
    }
    EXPECT_GT(both, expected.size() * 3 / 4)
        << (std::string(name) == "lcov" ? lcov.out : annotate.out);
  }
}

TEST(Export, FailUnderAndBadInput) {
  TempDir dir;
  const std::string run = (dir.path() / "run.brk").string();
  ASSERT_EQ(profile({BRENK_EXAMPLE_C}, {"--record", run}).host.status, 0);
  EXPECT_EQ(run_program({kExport, run, "--fail-under", "0"}).status, 0);
  const RunResult under = run_program({kExport, run, "--fail-under", "100"});
  EXPECT_EQ(under.status, 1);
  EXPECT_TRUE(std::regex_match(
      under.err, std::regex("brenk-export: [0-9.]+ % of the blocks were hit, under 100.0 %\n")))
      << under.err;

  const std::string cut = (dir.path() / "cut.brk").string();
  const std::string bytes = read_file(run);
  write_file(cut, bytes.substr(0, bytes.size() / 2));
  const RunResult damaged = run_program({kExport, cut, "--format", "json"});
  EXPECT_EQ(damaged.status, 2);
  EXPECT_EQ(damaged.out, "");
  EXPECT_NE(damaged.err.find(": damaged run file at byte "), std::string::npos) << damaged.err;
  EXPECT_EQ(run_program({kExport, run, "--format", "xml"}).status, 2);
  EXPECT_EQ(run_program({kExport, run}).status, 2);
}

}  // namespace
}  // namespace brenk::testing
