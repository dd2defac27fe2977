// The drcov and Chrome trace exports and the comparison of two runs, against
// run profiles built by hand: each output read back the way its consumer
// reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "export/chrome_trace_export.hpp"
#include "export/drcov_export.hpp"
#include "export/run_diff.hpp"
#include "export/run_profile.hpp"

namespace brenk {
namespace {

using nlohmann::json;

// A block covers start up to but not including end. The time may be left out where a test looks at
// hits alone.
struct BlockSpec {
  ea_t start;
  ea_t end;
  std::uint64_t hits;
  std::uint64_t time_us = 0;
};

// One function per block list given, each block in its function; function i
// is called f<i> unless named.
RunProfile profile_of(const std::vector<std::vector<BlockSpec>>& functions,
                      const std::vector<std::string>& names = {}) {
  // The totals of functions and run are summed from the blocks, so they agree with each other. The
  // timeline and the run's start and end are not set here; tests that need them fill them in.
  RunProfile p;
  p.program.path = "/opt/demo/bin/demo";
  for (std::size_t i = 0; i < functions.size(); ++i) {
    FunctionProfile f;
    f.name = i < names.size() ? names[i] : "f" + std::to_string(i);
    // The function's range comes from its first and last block, so a block list must be non-empty
    // and in ascending order.
    f.start = functions[i].front().start;
    f.end = functions[i].back().end;
    for (const BlockSpec& s : functions[i]) {
      // The third field is the index of the owning function, which matches its place in
      // p.functions because one function is pushed per round.
      p.blocks.push_back({s.start, s.end, i, s.hits, s.time_us});
      f.block_hits += s.hits;
      f.time_us += s.time_us;
      p.hits += s.hits;
    }
    p.functions.push_back(f);
  }
  return p;
}

// Keeps empty parts, so n separators give n + 1 parts and a text without a separator comes back as
// one part. The separator must not be empty, or the search would never advance.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(separator, from)) != std::string::npos;
       from = at + separator.size()) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

// ---- drcov ----

struct DrcovFile {
  std::vector<std::string> header;  // the text lines up to the block table's
  std::size_t count = 0;            // as the block table's line says
  struct Record {
    std::uint32_t start;
    std::uint16_t size;
    std::uint16_t module;
    bool operator==(const Record&) const = default;
  };
  std::vector<Record> records;
  std::size_t trailing_bytes = 0;  // after the last whole record
};

// Reads text lines up to the block table's line, then treats what follows that newline as binary
// records of 8 bytes. Records are read to the end of the data, not up to the stated count, so that
// a test can compare the two.
DrcovFile read_drcov(const std::string& bytes) {
  DrcovFile file;
  std::size_t at = 0;
  while (true) {
    const std::size_t eol = bytes.find('\n', at);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "no block table line";
      return file;
    }
    const std::string line = bytes.substr(at, eol - at);
    at = eol + 1;
    if (line.rfind("BB Table: ", 0) == 0) {
      file.count = std::stoul(line.substr(10));
      // Rebuilding the line from the parsed number catches a missing suffix or stray text, which
      // stoul would accept silently.
      EXPECT_EQ(line, "BB Table: " + std::to_string(file.count) + " bbs");
      break;
    }
    file.header.push_back(line);
  }
  const auto byte = [&](std::size_t i) {
    // Going through unsigned char avoids sign extension: where char is signed, a byte of 0x80
    // would otherwise widen to 0xffffff80 and spoil the bits joined to it.
    return std::uint32_t{static_cast<unsigned char>(bytes[i])};
  };
  // Fields are little-endian: 4 bytes of start, 2 of size, 2 of module. The bytes 34 12 00 80 join
  // to the start 0x80001234.
  for (; at + 8 <= bytes.size(); at += 8) {
    file.records.push_back({byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24,
                            static_cast<std::uint16_t>(byte(at + 4) | byte(at + 5) << 8),
                            static_cast<std::uint16_t>(byte(at + 6) | byte(at + 7) << 8)});
  }
  // Between 0 and 7, since the loop stops when fewer than 8 bytes are left.
  file.trailing_bytes = bytes.size() - at;
  return file;
}

DrcovFile drcov_of(const RunProfile& profile) {
  std::ostringstream out;
  write_drcov(profile, out);
  return read_drcov(out.str());
}

TEST(DrcovExport, HeaderNamesTheProgramAsItsOnlyModule) {
  // The highest block is not hit: the module still reaches its end.
  const RunProfile p =
      profile_of({{{0x401000, 0x401010, 3}, {0x401010, 0x401020, 0}}, {{0x402000, 0x402040, 0}}});
  const DrcovFile file = drcov_of(p);
  ASSERT_EQ(file.header.size(), 5u);
  EXPECT_EQ(file.header[0], "DRCOV VERSION: 2");
  EXPECT_EQ(file.header[1], "DRCOV FLAVOR: drcov");
  EXPECT_EQ(file.header[2], "Module Table: version 2, count 1");
  EXPECT_EQ(file.header[3], "Columns: id, base, end, entry, checksum, timestamp, path");
  const std::vector<std::string> module = split(file.header[4], ", ");
  ASSERT_EQ(module.size(), 7u) << file.header[4];
  EXPECT_EQ(std::stoul(module[0]), 0u);
  // With a base of 0, the block starts in the table, which count from the module's base, equal the
  // addresses in the profile.
  EXPECT_EQ(std::stoul(module[1], nullptr, 16), 0u);
  // This end comes from the second function's block, which has no hits.
  EXPECT_EQ(std::stoul(module[2], nullptr, 16), 0x402040u);
  EXPECT_EQ(module[6], "/opt/demo/bin/demo");
}

TEST(DrcovExport, BlockTableHoldsTheHitBlocksOnly) {
  using Record = DrcovFile::Record;
  // Sizes are end minus start: 0x80001240 - 0x80001234 gives 12. In the last case 0x12345 exceeds
  // 16 bits and is expected as 0xffff, while the following block still starts at its true address,
  // 0x10000 + 0x12345 = 0x22345.
  const struct {
    const char* what;
    std::vector<std::vector<BlockSpec>> functions;
    std::vector<Record> records;
  } cases[] = {
      {"nothing hit", {{{0x1000, 0x1008, 0}, {0x1008, 0x1010, 0}}}, {}},
      {"hit and unhit blocks in two functions",
       {{{0x1000, 0x1008, 2}, {0x1008, 0x1010, 0}, {0x1010, 0x1013, 1}},
        {{0x80001234, 0x80001240, 7}}},
       {{0x1000, 8, 0}, {0x1010, 3, 0}, {0x80001234, 12, 0}}},
      {"a block too long for its size field",
       {{{0x10000, 0x10000 + 0x12345, 1}, {0x10000 + 0x12345, 0x10000 + 0x12347, 5}}},
       {{0x10000, 0xffff, 0}, {0x22345, 2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DrcovFile file = drcov_of(profile_of(c.functions));
    EXPECT_EQ(file.count, c.records.size());
    EXPECT_EQ(file.records, c.records);
    EXPECT_EQ(file.trailing_bytes, 0u);
  }
}

// ---- Chrome trace ----

json trace_of(const RunProfile& profile) {
  std::ostringstream out;
  write_chrome_trace(profile, out);
  // Without exceptions a syntax error yields a discarded value, so the check below can show the
  // whole output that failed to parse.
  const json trace = json::parse(out.str(), nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(trace.is_discarded()) << out.str();
  return trace;
}

// Picks events by their phase letter: M for metadata, X for a span with a duration, C for a
// counter sample. The order of the trace is kept, which counter_at relies on.
std::vector<json> events_of(const json& trace, const std::string& phase) {
  std::vector<json> found;
  for (const json& e : trace.at("traceEvents")) {
    if (e.at("ph") == phase) found.push_back(e);
  }
  return found;
}

// The hits counter as a viewer draws it: each series holds the value its
// last sample gave it. The values at `ts`, zeros left out.
std::map<std::string, std::uint64_t> counter_at(const json& trace, std::int64_t ts) {
  std::map<std::string, std::uint64_t> values;
  // Lower than any expected timestamp, so a first sample at 0 passes the order check.
  std::int64_t last_ts = -1;
  for (const json& e : events_of(trace, "C")) {
    EXPECT_EQ(e.at("name"), "hits");
    const std::int64_t at = e.at("ts");
    EXPECT_GE(at, last_ts) << "counter samples out of order";
    last_ts = at;
    // A sample at exactly ts still counts. The order check comes first, so it also covers the
    // first sample past ts.
    if (at > ts) break;
    for (const auto& [series, value] : e.at("args").items()) {
      // A series missing from a sample keeps its older value. The exporter therefore has to write
      // an explicit 0 when a function stops being hit, or its old count would show up here.
      values[series] = value.get<std::uint64_t>();
    }
  }
  std::erase_if(values, [](const auto& v) { return v.second == 0; });
  return values;
}

TEST(ChromeTraceExport, NamesTheProcessAndSpansTheRun) {
  // The quotes and the backslash must be escaped in JSON.
  RunProfile p = profile_of({{{0x1000, 0x1010, 4}}}, {"operator\"\"_q\\<ns>"});
  // Trace times count from the start of the run, so the span begins at 0 and lasts 5'004'321 -
  // 5'000'000 = 4321 microseconds.
  p.first_us = 5'000'000;
  p.last_us = 5'004'321;
  p.timeline = {{5'000'000, {{0, 4}}}};
  const json trace = trace_of(p);
  EXPECT_EQ(trace.at("displayTimeUnit"), "ms");

  std::map<std::string, std::string> names;
  for (const json& m : events_of(trace, "M"))
    names[m.at("name").get<std::string>()] = m.at("args").at("name").get<std::string>();
  // The process is named by the last component of the program's path, not the whole path.
  EXPECT_EQ(names["process_name"], "demo");
  EXPECT_TRUE(names.count("thread_name"));

  const std::vector<json> spans = events_of(trace, "X");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].at("name"), "run");
  EXPECT_EQ(spans[0].at("ts"), 0);
  EXPECT_EQ(spans[0].at("dur"), 4321);

  // The name comes back whole from its escapes.
  EXPECT_EQ(counter_at(trace, 0), (std::map<std::string, std::uint64_t>{{p.functions[0].name, 4}}));
}

TEST(ChromeTraceExport, CounterFollowsTheHitsOfEachSlice) {
  using Values = std::map<std::string, std::uint64_t>;
  // Equal block hits for three functions, few enough that none is folded into a shared series. The
  // counter values come from the timeline set for each case.
  const RunProfile base =
      profile_of({{{0x1000, 0x1010, 10}}, {{0x2000, 0x2010, 10}}, {{0x3000, 0x3010, 10}}});
  // The run starts at 100, so the slice at 1100 appears at ts 1000, and at 999 the first slice's
  // values still hold. In the second case the gap after the first slice must read as zero from ts
  // 1000 instead of stretching 4 hits up to the next slice at 3000. The last slice likewise has to
  // be closed: its values are gone at 4000.
  const struct {
    const char* what;
    std::vector<TimeSlice> timeline;
    std::vector<std::pair<std::int64_t, Values>> expected;  // (ts from the run's start, values)
  } cases[] = {
      {"slice after slice, functions dropping out and coming back",
       {{100, {{0, 3}, {1, 2}}}, {1100, {{1, 5}}}, {2100, {{0, 7}, {2, 1}}}},
       {{0, {{"f0", 3}, {"f1", 2}}},
        {999, {{"f0", 3}, {"f1", 2}}},
        {1000, {{"f1", 5}}},
        {2000, {{"f0", 7}, {"f2", 1}}},
        {3000, {}}}},
      {"slices without hits left out of the timeline",
       {{100, {{0, 4}}}, {3100, {{0, 6}, {1, 1}}}},
       {{0, {{"f0", 4}}}, {1000, {}}, {2500, {}}, {3000, {{"f0", 6}, {"f1", 1}}}, {4000, {}}}},
      {"no timeline", {}, {{0, {}}, {5000, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunProfile p = base;
    p.first_us = 100;
    p.last_us = 100 + 3000;
    p.timeline = c.timeline;
    const json trace = trace_of(p);
    for (const auto& [ts, values] : c.expected) {
      SCOPED_TRACE("at " + std::to_string(ts));
      EXPECT_EQ(counter_at(trace, ts), values);
    }
  }
}

TEST(ChromeTraceExport, FoldsAllButTheTwentyBusiestFunctionsIntoOther) {
  // 25 functions, function i with i + 1 block hits: f5 to f24 keep their own
  // series; f0 to f4 (1 + 2 + 3 + 4 + 5 hits) are summed.
  std::vector<std::vector<BlockSpec>> functions;
  // Each entry pairs a function's index with its hits in the slice, here the same numbers as the
  // block hits that rank the functions.
  TimeSlice slice{0, {}};
  for (std::size_t i = 0; i < 25; ++i) {
    const ea_t start = 0x1000 + 0x100 * static_cast<ea_t>(i);
    functions.push_back({{start, start + 0x10, i + 1}});
    slice.hits.emplace_back(i, i + 1);
  }
  RunProfile p = profile_of(functions);
  p.timeline = {slice};
  // A later slice where only the folded ones run: the others go back to 0.
  p.timeline.push_back({1000, {{0, 9}, {3, 1}}});

  // The folded functions give 1 + 2 + 3 + 4 + 5 = 15; the others keep their own values, from 6 for
  // f5 to 25 for f24.
  std::map<std::string, std::uint64_t> first{{"other", 15}};
  for (std::size_t i = 5; i < 25; ++i) first["f" + std::to_string(i)] = i + 1;
  EXPECT_EQ(counter_at(trace_of(p), 0), first);
  // f0 stays folded although it is the busiest in this slice, so the choice follows the whole
  // run's block hits. The sum is 9 + 1, and the other series vanish because counter_at drops
  // zeros.
  EXPECT_EQ(counter_at(trace_of(p), 1000), (std::map<std::string, std::uint64_t>{{"other", 10}}));
}

TEST(ChromeTraceExport, KeepsSeriesOfOneNameApart) {
  // Two functions named alike, and one named as the folded series.
  RunProfile p = profile_of({{{0x1000, 0x1010, 1}}, {{0x2000, 0x2010, 2}}, {{0x3000, 0x3010, 3}}},
                            {"dup", "dup", "other"});
  p.timeline = {{0, {{0, 1}, {1, 2}, {2, 3}}}};
  const auto values = counter_at(trace_of(p), 0);
  // Series are keyed by name, so two sharing a name would overwrite one another and leave fewer
  // than three entries.
  ASSERT_EQ(values.size(), 3u);
  // Compares the values alone, leaving open how the exporter tells equal names apart.
  std::multiset<std::uint64_t> hits;
  for (const auto& v : values) hits.insert(v.second);
  EXPECT_EQ(hits, (std::multiset<std::uint64_t>{1, 2, 3}));
}

// ---- two runs compared ----

struct DiffLine {
  // Kept as text so that the comparison also covers the prefix and the zero padding, as in
  // 0x00001020.
  std::string address;
  std::uint64_t before;
  std::uint64_t after;
  std::string flag;  // "only before", "only after" or empty
  bool operator==(const DiffLine&) const = default;
};

// Lets a failed comparison print readable rows instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const DiffLine& l) {
  return out << l.address << ' ' << l.before << "->" << l.after << ' ' << l.flag;
}

struct Diff {
  std::string first_line;
  std::vector<DiffLine> functions;
  std::vector<DiffLine> blocks;
};

// Parses the text report back into rows. The first line is kept whole; after it, a line starting
// with a section's name switches the target list, and lines starting with 0x become rows of that
// list.
Diff diff_of(const RunProfile& before, const RunProfile& after) {
  std::ostringstream out;
  write_run_diff(before, after, out);
  std::istringstream in(out.str());
  Diff diff;
  std::getline(in, diff.first_line);
  std::vector<DiffLine>* section = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("functions", 0) == 0) section = &diff.functions;
    if (line.rfind("blocks", 0) == 0) section = &diff.blocks;
    // Skips lines before the first section and those that are not rows, such as headings.
    if (!section || line.rfind("0x", 0) != 0) continue;
    std::istringstream row(line);
    DiffLine l;
    // Takes the address and the two hit counts; columns further right are ignored apart from the
    // flag searched for below.
    row >> l.address >> l.before >> l.after;
    if (line.find("(only before)") != std::string::npos) l.flag = "only before";
    if (line.find("(only after)") != std::string::npos) l.flag = "only after";
    section->push_back(l);
  }
  return diff;
}

TEST(RunDiff, ListsTheLargestChangeFirst) {
  // Block changes: 0x1000 +1, 0x1010 -8, 0x1020 +8 (more time than 0x1010),
  // 0x1030 none (listed last), 0x2000 +3, 0x2010 never hit (left out).
  const RunProfile before = profile_of({{{0x1000, 0x1010, 5},
                                         {0x1010, 0x1020, 10, 50},
                                         {0x1020, 0x1030, 1, 10},
                                         {0x1030, 0x1040, 4}},
                                        {{0x2000, 0x2010, 1}, {0x2010, 0x2020, 0}}});
  const RunProfile after = profile_of(
      {{{0x1000, 0x1010, 6}, {0x1010, 0x1020, 2, 45}, {0x1020, 0x1030, 9, 90}, {0x1030, 0x1040, 4}},
       {{0x2000, 0x2010, 4}, {0x2010, 0x2020, 0}}});
  const Diff diff = diff_of(before, after);
  // Ordered by the size of the change whatever its sign: 8, 8, 3, 1, 0. The tie at 8 is settled by
  // time, where 0x1020 has 10 and 90 against 50 and 45; the first run's time alone would give the
  // opposite order. Within the first function these two changes cancel out, so as a function it
  // moves by just 1 and comes after the second one, which moves by 3.
  EXPECT_EQ(diff.blocks, (std::vector<DiffLine>{{"0x00001020", 1, 9, ""},
                                                {"0x00001010", 10, 2, ""},
                                                {"0x00002000", 1, 4, ""},
                                                {"0x00001000", 5, 6, ""},
                                                {"0x00001030", 4, 4, ""}}));
  // Functions by the hits of their blocks: f0 20 -> 21, f1 1 -> 4.
  EXPECT_EQ(diff.functions,
            (std::vector<DiffLine>{{"0x00002000", 1, 4, ""}, {"0x00001000", 20, 21, ""}}));
}

TEST(RunDiff, FlagsWhatOnlyOneRunHit) {
  // 0x1000 hit in both; 0x1010 only before; 0x1020 only after; 0x1030 in
  // neither (left out); 0x3000 is a function only the second run knows.
  const RunProfile before = profile_of(
      {{{0x1000, 0x1010, 2}, {0x1010, 0x1020, 3}, {0x1020, 0x1030, 0}, {0x1030, 0x1040, 0}},
       {{0x2000, 0x2010, 6}}});
  const RunProfile after = profile_of(
      {{{0x1000, 0x1010, 2}, {0x1010, 0x1020, 0}, {0x1020, 0x1030, 1}, {0x1030, 0x1040, 0}},
       {{0x2000, 0x2010, 0}},
       {{0x3000, 0x3010, 4}}});
  const Diff diff = diff_of(before, after);
  // The changes are 6, 4, 3, 1 and 0. A block hit equally in both runs is still listed, without a
  // flag.
  EXPECT_EQ(diff.blocks, (std::vector<DiffLine>{{"0x00002000", 6, 0, "only before"},
                                                {"0x00003000", 0, 4, "only after"},
                                                {"0x00001010", 3, 0, "only before"},
                                                {"0x00001020", 0, 1, "only after"},
                                                {"0x00001000", 2, 2, ""}}));
  // The function at 0x1000 goes from 2 + 3 to 2 + 1 hits. Both runs hit it, so it has no flag even
  // though two of its blocks do.
  EXPECT_EQ(diff.functions, (std::vector<DiffLine>{{"0x00002000", 6, 0, "only before"},
                                                   {"0x00003000", 0, 4, "only after"},
                                                   {"0x00001000", 5, 3, ""}}));
}

TEST(RunDiff, FirstLineSummarisesBothRuns) {
  RunProfile before = profile_of({{{0x1000, 0x1010, 2}, {0x1010, 0x1020, 0}}});
  RunProfile after = profile_of({{{0x1000, 0x1010, 5}, {0x1010, 0x1020, 7}}});
  // Different paths show which half of the line describes which run; the earlier run has to come
  // first.
  before.program.path = "/old/demo";
  after.program.path = "/new/demo";
  const std::string line = diff_of(before, after).first_line;
  const std::vector<std::string> runs = split(line, "; ");
  ASSERT_EQ(runs.size(), 2u) << line;
  // Looks for fragments, leaving the wording between them free. The second run's hits are 5 + 7 =
  // 12.
  for (const auto& [text, path, hits, blocks] :
       {std::tuple{runs[0], "/old/demo", "2 hits", "1 of 2 blocks hit"},
        std::tuple{runs[1], "/new/demo", "12 hits", "2 of 2 blocks hit"}}) {
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find(hits), std::string::npos) << text;
    EXPECT_NE(text.find(blocks), std::string::npos) << text;
  }
}

TEST(RunDiff, HitBlockPercent) {
  // The share counts blocks, not hits: one block with 9 hits among four gives 25, across function
  // borders. A profile without blocks is defined as 100, where a plain division would be 0 by 0.
  const struct {
    const char* what;
    std::vector<std::vector<BlockSpec>> functions;
    double percent;
  } cases[] = {
      {"no blocks", {}, 100.0},
      {"none hit", {{{0x10, 0x20, 0}, {0x20, 0x30, 0}, {0x30, 0x40, 0}}}, 0.0},
      {"one of four",
       {{{0x10, 0x20, 0}, {0x20, 0x30, 9}}, {{0x40, 0x50, 0}, {0x50, 0x60, 0}}},
       25.0},
      {"all", {{{0x10, 0x20, 1}}, {{0x40, 0x50, 1}}}, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(hit_block_percent(profile_of(c.functions)), c.percent);
  }
}

}  // namespace
}  // namespace brenk
