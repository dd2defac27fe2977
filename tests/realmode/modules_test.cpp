// Profiling shared libraries with --module: a library linked at start and one
// opened, closed and opened again count exactly as callgrind counts them, at
// the database addresses the host announces; what never loads is said.
#include <gtest/gtest.h>

#include <regex>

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
    ::testing::Values(
        ModuleCase{"LinkedWithTheProgram",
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
  ProfileRun run = profile({BRENK_MODULE_LINKED, "3"}, {"--module", "main", "--module",
                                                        BRENK_MODULE_PLUGIN});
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

}  // namespace
}  // namespace brenk::testing
