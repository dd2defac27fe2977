// A one-byte `ret` block with other code right after it, too short for any
// patch: its int3 stays, but the branches that lead to it (a `je rel32` of the
// program, a `je rel8` copied into another block's stub) go through a stub of
// its own. Counted as callgrind counts, with only the fall-through into it
// trapping; a forked child and a program let go after an attach run the code
// as it was built.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "background.hpp"
#include "profile_run.hpp"

namespace brenk::testing {
namespace {

constexpr const char* program = BRENK_HARD_SHORT_BLOCKS;

// What the decision log says: hits recorded and trapped, and (at its latest
// patching) the traps reached through stubs of their own with the branches of
// the program rewritten.
struct Decisions {
  std::uint64_t recorded = 0, trapped = 0, entries = 0, rewritten = 0;
};
Decisions decisions(const std::string& err) {
  Decisions d;
  std::smatch m;
  if (std::regex_search(err, m, std::regex("hits reported: (\\d+) recorded inside the program, (\\d+) trapped"))) {
    d.recorded = std::stoull(m[1]);
    d.trapped = std::stoull(m[2]);
  }
  static const std::regex entries(
      "(\\d+) traps reached by retargeted branches through stubs of their own \\((\\d+) branches");
  for (std::sregex_iterator it(err.begin(), err.end(), entries), end; it != end; ++it) {
    d.entries = std::stoull((*it)[1]);
    d.rewritten = std::stoull((*it)[2]);
  }
  return d;
}

// The link-time address of `name` in the program, read with nm.
std::uint32_t symbol(const std::string& name) {
  RunResult r = run_program({BRENK_NM, "--defined-only", program});
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("([0-9a-f]+) [Tt] " + name + "\n")))
    throw std::runtime_error("no symbol " + name);
  return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
}
// The `ret` block: 0x24 bytes into pick (see short_blocks.c).
std::uint32_t ret_block() { return symbol("pick") + 0x24; }

TEST(ShortBlocks, CountedAsCallgrindCountsWithOnlyTheFallThroughTrapping) {
  // 4000 calls: the ret block runs 3000 times, 1000 of them by falling through.
  const std::vector<std::string> argv = {program};
  const auto counts = callgrind_counts(argv);
  ASSERT_EQ(counts.at(ret_block()), 3000u);
  const std::string alone = run_program(argv).out;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--traps"}}) {
    SCOPED_TRACE(options.empty() ? "patches" : "--traps");
    ProfileRun run = profile(argv, options, {"BRENK_DEBUG=1"});
    ASSERT_EQ(run.host.status, 0) << run.host.err.substr(0, 2000);
    EXPECT_EQ(run.host.out, alone);
    expect_counts(run, counts);
    const Decisions d = decisions(run.host.err);
    if (options.empty()) {
      // The ret block and no other reached so; the je rel32 in the program.
      EXPECT_EQ(d.entries, 1u);
      EXPECT_EQ(d.rewritten, 1u);
      // The fall-through's 1000, and the few blocks of the start that trap.
      EXPECT_GE(d.trapped, 1000u);
      EXPECT_LT(d.trapped, 1200u);
    }
  }
}

TEST(ShortBlocks, AForkedChildRunsTheCodeAsBuilt) {
  // The child checks its code against a copy of it and calls pick 12000
  // times: none of its hits may reach the parent's ring.
  const std::vector<std::string> argv = {program, "fork", "4000"};
  const std::string alone = run_program(argv).out;
  ASSERT_NE(alone.find("child: code as built"), std::string::npos) << alone;
  ProfileRun run = profile(argv);
  ASSERT_EQ(run.host.status, 0) << run.host.err;
  EXPECT_EQ(run.host.out, alone);
  EXPECT_EQ(run.hits[ret_block()], 3000u);
}

// The executable segments of the running process `pid` hold what the file holds.
void expect_code_as_in_file(pid_t pid) {
  const std::string file = read_file(program);
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  // Runtime less link-time addresses: the program's first mapping is its
  // file's offset 0, which the first segment loads.
  std::uint64_t bias = 0;
  {
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    const std::string path = std::filesystem::canonical(program).string();
    for (std::string line; std::getline(maps, line);) {
      if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0)
        continue;
      bias = std::stoull(line, nullptr, 16);
      break;
    }
  }
  std::FILE* memory = std::fopen(("/proc/" + std::to_string(pid) + "/mem").c_str(), "rb");
  ASSERT_TRUE(memory);
  std::size_t checked = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, file.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
    std::string bytes(segment.p_filesz, '\0');
    ASSERT_EQ(std::fseek(memory, static_cast<long>(bias + segment.p_vaddr), SEEK_SET), 0);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), memory), bytes.size());
    for (std::size_t k = 0; k < bytes.size(); ++k)
      EXPECT_EQ(bytes[k], file[segment.p_offset + k]) << "at 0x" << std::hex << segment.p_vaddr + k;
    checked += bytes.size();
  }
  std::fclose(memory);
  EXPECT_GT(checked, 0u);
}

TEST(ShortBlocks, AProgramLetGoAfterAnAttachRunsTheCodeAsBuilt) {
  Background beating({program, "beat"});
  ASSERT_TRUE(eventually([&] { return beating.out() == "ready\n"; })) << beating.out();
  TempDir home;
  write_file(home.path() / "plugins" / "brenk" / "template.htm", "%BLOCKS_BY_HITS%");
  Background host({"/usr/bin/env", "BRENK_DEBUG=1", BRENK_HOST, "--idadir", home.path().string(),
                   "--plugin", BRENK_PLUGIN, "-o", (home.path() / "report.html").string(),
                   "--attach", std::to_string(beating.pid())});
  ASSERT_TRUE(eventually([&] {
    return host.err().find("Resuming target process...") != std::string::npos;
  })) << host.err();
  // Some beats run through the entry stub before the host lets go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(host.pid(), SIGINT);
  ASSERT_EQ(host.wait(), 0) << host.err();
  EXPECT_EQ(decisions(host.err()).rewritten, 1u) << host.err().substr(0, 3000);
  expect_code_as_in_file(beating.pid());
  // It runs on, untraced.
  EXPECT_EQ(::kill(beating.pid(), 0), 0);
  ::kill(beating.pid(), SIGKILL);
  EXPECT_EQ(beating.wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace brenk::testing
