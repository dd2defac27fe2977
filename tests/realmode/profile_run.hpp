// Profiling a real program with brenk-host, and counting its instructions
// with valgrind, for tests that compare the two.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "run_host.hpp"

namespace brenk::testing {

// What one profiling run gave.
struct ProfileRun {
  RunResult host;  // brenk-host's status and output: the program's own, its messages on stderr
  std::vector<std::uint32_t> blocks;  // every breakpoint the plug-in asked for
  std::map<std::uint32_t, std::uint32_t> hits;  // hits per block, from the report
  std::map<std::uint32_t, std::string> names;   // the function of each block hit, from the report
  std::string report;
};

// Runs brenk-host on `argv` with a template that lists the blocks by hits;
// `options` go before the program, `env` (NAME=VALUE) into the environment.
inline ProfileRun profile(const std::vector<std::string>& argv,
                          const std::vector<std::string>& options = {},
                          const std::vector<std::string>& env = {}) {
  TempDir home;
  write_file(home.path() / "plugins" / "brenk" / "template.htm", "%BLOCKS_BY_HITS%");
  const auto trace = home.path() / "trace.txt";
  const auto report = home.path() / "report.html";
  std::vector<std::string> command = {BRENK_HOST,   "--idadir", home.path().string(), "--plugin",
                                      BRENK_PLUGIN, "--trace",  trace.string(),       "-o",
                                      report.string()};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back("--");
  command.insert(command.end(), argv.begin(), argv.end());
  ProfileRun run;
  run.host = run_program(command, env);
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("add_bpt ", 0) == 0)
      run.blocks.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(8), nullptr, 16)));
  run.report = read_file(report);
  // Each row: number, address, name, time, time share, hits, hit share.
  static const std::regex row(
      "<tr class=\"[a-zA-Z]+\"><td style=\"text-align:center\">\\d+</td>"
      "<td style=\"text-align:center\">0x([0-9A-F]+)</td><td style=\"text-align:left\">([^<]*)</td>"
      "<td style=\"text-align:right\">\\d+ ms</td><td style=\"text-align:right\">[0-9.]+ %</td>"
      "<td style=\"text-align:right\">(\\d+)</td>");
  for (std::sregex_iterator it(run.report.begin(), run.report.end(), row), end; it != end; ++it) {
    const auto block = static_cast<std::uint32_t>(std::stoul((*it)[1], nullptr, 16));
    run.hits[block] = static_cast<std::uint32_t>(std::stoul((*it)[3]));
    run.names[block] = (*it)[2];
  }
  return run;
}

// valgrind loads a position-independent x86-64 program at this address.
inline constexpr std::uint64_t kValgrindPieBase = 0x108000;

inline bool is_pie(const std::string& path) {
  std::string header = read_file(path).substr(0, 18);
  return header.size() == 18 && header[16] == 3;  // e_type ET_DYN
}

// A shared library whose counts are wanted too: its file, and what is added
// to its link-time addresses to make database addresses.
struct CountedLibrary {
  std::string file;
  std::uint64_t slide;
};

// How often each instruction of the program's own object ran, by link-time
// address, as valgrind's callgrind counts it; with `libraries`, theirs too,
// at their database addresses. PLT stubs are counted where they run
// (--skip-plt=no); callgrind lists them under no object, at their run-time
// address, which is known for the program's own only.
inline std::map<std::uint32_t, std::uint64_t> callgrind_counts(
    const std::vector<std::string>& argv, const std::vector<CountedLibrary>& libraries = {},
    bool count_program = true) {
  TempDir dir;
  const auto out = dir.path() / "callgrind.out";
  std::vector<std::string> command = {"/usr/bin/valgrind", "--tool=callgrind", "--dump-instr=yes",
                                      "--skip-plt=no", "--compress-pos=no", "--compress-strings=no",
                                      "--callgrind-out-file=" + out.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  RunResult r = run_program(command);
  if (r.status != 0) throw std::runtime_error("valgrind failed: " + r.err);
  std::map<std::uint32_t, std::uint64_t> counts;
  std::istringstream lines(read_file(out));
  const std::string object = std::filesystem::canonical(argv.front()).string();
  const std::uint64_t bias = is_pie(argv.front()) ? kValgrindPieBase : 0;
  enum { other, program, library, unnamed } object_kind = other;
  std::uint64_t slide = 0;
  bool after_call = false;  // the line after calls= carries the call's inclusive cost
  int position_columns = 1;  // "positions: instr line" puts the line number after the address
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("positions:", 0) == 0) {
      std::istringstream names(line.substr(10));
      position_columns = 0;
      for (std::string name; names >> name;) ++position_columns;
    } else if (line.rfind("ob=", 0) == 0) {
      std::string name = line.substr(3);
      object_kind = name == object ? program : name == "???" ? unnamed : other;
      if (!count_program && object_kind != other) object_kind = other;
      for (const CountedLibrary& l : libraries) {
        if (std::filesystem::exists(name) &&
            std::filesystem::canonical(name) == std::filesystem::canonical(l.file)) {
          object_kind = library;
          slide = l.slide;
        }
      }
    } else if (line.rfind("calls=", 0) == 0) {
      after_call = true;
    } else if (line.rfind("0x", 0) == 0) {
      if (object_kind != other && !after_call) {
        std::istringstream fields(line);
        std::string address, position;
        std::uint64_t count = 0;
        fields >> address;
        for (int i = 1; i < position_columns; ++i) fields >> position;
        fields >> count;
        std::uint64_t ea = std::stoull(address, nullptr, 16);
        if (object_kind == program)
          counts[static_cast<std::uint32_t>(ea)] += count;
        else if (object_kind == library)
          counts[static_cast<std::uint32_t>(ea + slide)] += count;
        else if (ea >= bias && ea - bias <= 0xFFFFFFFFu)
          counts[static_cast<std::uint32_t>(ea - bias)] += count;
      }
      after_call = false;
    }
  }
  return counts;
}

// Every block the plug-in asked for has as many hits in `run` as `counts`
// (callgrind's) says its first instruction ran; blocks that `skip` names
// are left out (a library's PLT stubs, which callgrind places nowhere known).
inline void expect_counts(const ProfileRun& run, const std::map<std::uint32_t, std::uint64_t>& counts,
                          const std::function<bool(std::uint32_t)>& skip = {}) {
  std::size_t mismatched = 0;
  std::uint64_t total = 0;
  for (std::uint32_t block : run.blocks) {
    if (skip && skip(block)) continue;
    auto expected = counts.find(block);
    std::uint64_t got = run.hits.count(block) ? run.hits.at(block) : 0;
    total += got;
    if (got != (expected == counts.end() ? 0 : expected->second) && ++mismatched <= 10)
      ADD_FAILURE() << "block 0x" << std::hex << block << std::dec << ": " << got
                    << " hits, callgrind counts " << (expected == counts.end() ? 0 : expected->second);
  }
  EXPECT_EQ(mismatched, 0u) << "of " << run.blocks.size() << " blocks, " << total << " hits";
}

}  // namespace brenk::testing
