// Profiling shared libraries with --module: a library linked at start and one
// opened, closed and opened again count exactly as callgrind counts them, at
// the database addresses the host announces; what never loads is said.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "background.hpp"
#include "profile_run.hpp"

namespace brenk::testing {
namespace {

// Where the host says the library `file` lies in the report: its slide.
std::uint64_t announced_slide(const RunResult& host, const std::string& file) {
  const std::regex line("\\(" + std::filesystem::canonical(file).string() +
                        "\\) lies at 0x[0-9A-F]+-0x[0-9A-F]+ in the report: an address there "
                        "minus 0x([0-9A-F]+) is its address in the file");
  std::smatch m;
  if (!std::regex_search(host.err, m, line)) {
    ADD_FAILURE() << "no placement of " << file << " in: " << host.err;
    return 0;
  }
  return std::stoull(m[1], nullptr, 16);
}

// A library's PLT stubs and its _init and _fini (sections of their own):
// callgrind counts them under no object, at run-time addresses that only
// valgrind knows.
bool outside_library_text(const ProfileRun& run, std::uint32_t block, std::uint64_t slide) {
  auto name = run.names.find(block);
  return block >= slide && name != run.names.end() &&
         (name->second.ends_with("@plt") || name->second == "_init" || name->second == "_fini");
}

struct ModuleCase {
  const char* name;
  std::vector<std::string> options;  // before the program
  std::vector<std::string> argv;
  const char* library;  // the library counted
  bool program_counted;
};

class ModuleCounts : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleCounts, LibraryBlocksMatchCallgrind) {
  const ModuleCase& c = GetParam();
  ProfileRun run = profile(c.argv, c.options);
  ASSERT_EQ(run.host.status, 0) << run.host.err;
  EXPECT_EQ(run.host.out, run_program(c.argv).out);
  const std::uint64_t slide = announced_slide(run.host, c.library);
  ASSERT_GT(slide, 0u);

  std::size_t library_blocks = 0, program_blocks = 0;
  for (std::uint32_t block : run.blocks) ++(block >= slide ? library_blocks : program_blocks);
  EXPECT_GT(library_blocks, 5u);
  EXPECT_EQ(program_blocks > 0, c.program_counted);
  std::size_t library_hits = 0;
  for (const auto& [block, hits] : run.hits) {
    if (block >= slide) library_hits += hits;
  }
  EXPECT_GT(library_hits, 100u);

  auto counts = callgrind_counts(c.argv, {{c.library, slide}}, c.program_counted);
  expect_counts(run, counts,
                [&](std::uint32_t block) { return outside_library_text(run, block, slide); });
  EXPECT_EQ(run.host.err.find("never loaded"), std::string::npos) << run.host.err;
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, ModuleCounts,
    ::testing::Values(ModuleCase{"LinkedWithTheProgram",
                                 {"--module", "main", "--module", "libbrenkshapes.so"},
                                 {BRENK_MODULE_LINKED, "40"},
                                 BRENK_MODULE_SHAPES,
                                 true},
                      ModuleCase{"LinkedWithTheProgramByTraps",
                                 {"--traps", "--module", "main", "--module", BRENK_MODULE_SHAPES},
                                 {BRENK_MODULE_LINKED, "40"},
                                 BRENK_MODULE_SHAPES,
                                 true},
                      ModuleCase{"LinkedAlone",
                                 {"--module", "libbrenkshapes.so"},
                                 {BRENK_MODULE_LINKED, "40"},
                                 BRENK_MODULE_SHAPES,
                                 false},
                      // A library of the system, found by its soname: liblzma's blocks,
                      // some of them past code its database misses (switch cases).
                      ModuleCase{"SystemLiblzma",
                                 {"--module", "liblzma.so.5"},
                                 {"/usr/bin/xz", "-6", "-c", BRENK_MODULE_SHAPES},
                                 "/usr/lib/x86_64-linux-gnu/liblzma.so.5",
                                 false},
                      // Opened, closed and opened again: the hits of both loads add up.
                      ModuleCase{"OpenedTwice",
                                 {"--module", "main", "--module", BRENK_MODULE_PLUGIN},
                                 {BRENK_MODULE_OPENED, BRENK_MODULE_PLUGIN, "40"},
                                 BRENK_MODULE_PLUGIN,
                                 true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Modules, ALibraryThatNeverLoadsIsSaidOnce) {
  ProfileRun run =
      profile({BRENK_MODULE_LINKED, "3"}, {"--module", "main", "--module", BRENK_MODULE_PLUGIN});
  ASSERT_EQ(run.host.status, 0) << run.host.err;
  EXPECT_EQ(run.host.out, run_program({BRENK_MODULE_LINKED, "3"}).out);
  const std::string said = "never loaded " + std::string(BRENK_MODULE_PLUGIN);
  const std::size_t first = run.host.err.find(said);
  EXPECT_NE(first, std::string::npos) << run.host.err;
  EXPECT_EQ(run.host.err.find(said, first + 1), std::string::npos) << run.host.err;
  EXPECT_FALSE(run.hits.empty());
}

TEST(Modules, BadModuleNamesAreRefused) {
  struct Case {
    std::vector<std::string> options;
    const char* said;
  };
  for (const Case& c : {Case{{"--module", "libbrenk-no-such.so.7"},
                             "no file found for the module libbrenk-no-such.so.7"},
                        Case{{"--module", "/nonexistent/libx.so"},
                             "no file found for the module /nonexistent/libx.so"},
                        Case{{"--module", ""}, "--module needs a name"}}) {
    ProfileRun run = profile({BRENK_MODULE_LINKED, "3"}, c.options);
    EXPECT_EQ(run.host.status, 2) << c.said;
    EXPECT_NE(run.host.err.find(c.said), std::string::npos) << run.host.err;
  }
}

// The executable mappings of `file` in process `pid` hold the file's bytes.
void expect_code_is_the_files(pid_t pid, const std::string& file) {
  const std::string canonical = std::filesystem::canonical(file).string();
  const std::string bytes = read_file(file);
  std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::size_t compared = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    if (path != canonical || perms.find('x') == std::string::npos) continue;
    const std::uint64_t start = std::stoull(range, nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    const std::uint64_t at = std::stoull(offset, nullptr, 16);
    const std::uint64_t size = std::min<std::uint64_t>(end - start, bytes.size() - at);
    std::string now(size, '\0');
    memory.seekg(static_cast<std::streamoff>(start));
    memory.read(now.data(), static_cast<std::streamsize>(size));
    ASSERT_TRUE(memory) << file;
    EXPECT_TRUE(now == bytes.substr(at, size)) << file << " at offset " << at;
    compared += size;
  }
  EXPECT_GT(compared, 0u) << file;
}

// Attached while it runs in the library: the library is armed at once, and
// after Ctrl-C the program runs on with the code of its files.
TEST(Modules, AnAttachedProgramsLibraryIsProfiledAndLeftClean) {
  Background program({BRENK_MODULE_LINKED, "2000000000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TempDir home;
  write_file(home.path() / "plugins" / "brenk" / "template.htm", "%BLOCKS_BY_HITS%");
  Background host({BRENK_HOST, "--idadir", home.path().string(), "--plugin", BRENK_PLUGIN, "-o",
                   (home.path() / "report.html").string(), "--attach",
                   std::to_string(program.pid()), "--module", "main", "--module",
                   "libbrenkshapes.so"});
  ASSERT_TRUE(eventually([&] {
    return host.err().find("Resuming target process...") != std::string::npos;
  })) << host.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(host.pid(), SIGINT);
  ASSERT_EQ(host.wait(), 0) << host.err();
  // The library's functions were hit (the loop runs nowhere else).
  const std::string report = read_file(home.path() / "report.html");
  EXPECT_NE(report.find("shapes_hash"), std::string::npos) << report.substr(0, 2000);

  EXPECT_EQ(::kill(program.pid(), 0), 0);
  expect_code_is_the_files(program.pid(), BRENK_MODULE_SHAPES);
  expect_code_is_the_files(program.pid(), BRENK_MODULE_LINKED);
  ::kill(program.pid(), SIGKILL);
  EXPECT_EQ(program.wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace brenk::testing
