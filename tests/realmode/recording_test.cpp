// Hits recorded inside the program count as hits taken by traps do: block for
// block as callgrind counts them, with the program's output unchanged, also
// when threads wait for room in a tiny ring and when frames are left by
// exceptions and longjmp.
#include <gtest/gtest.h>

#include <regex>

#include "profile_run.hpp"

namespace brenk::testing {
namespace {

// The decision log's last word on a run: hits recorded and hits trapped.
std::pair<std::uint64_t, std::uint64_t> recorded_and_trapped(const std::string& err) {
  static const std::regex line("hits reported: (\\d+) recorded inside the program, (\\d+) trapped");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return {0, 0};
  return {std::stoull(m[1]), std::stoull(m[2])};
}

TEST(RecordedHits, CountAsTrapsAndCallgrindDo) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"C example", {BRENK_EXAMPLE_C}, {}},
      {"C++ example", {BRENK_EXAMPLE_CPP}, {}},
      {"threads", {BRENK_HARD_THREADS}, {}},
      {"threads through a ring of 4 slots", {BRENK_HARD_THREADS}, {"BRENK_RING_SLOTS=4"}},
      {"exceptions and longjmp", {BRENK_HARD_UNWIND}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto counts = callgrind_counts(c.argv);
    const std::string alone = run_program(c.argv).out;

    std::vector<std::string> env = c.env;
    env.push_back("BRENK_DEBUG=1");
    ProfileRun recorded = profile(c.argv, {}, env);
    ASSERT_EQ(recorded.host.status, 0) << recorded.host.err.substr(0, 2000);
    EXPECT_EQ(recorded.host.out, alone);
    expect_counts(recorded, counts);
    // Most hits were recorded: the patches were there.
    auto [in_program, trapped] = recorded_and_trapped(recorded.host.err);
    EXPECT_GT(in_program, trapped);

    ProfileRun traps = profile(c.argv, {"--traps"}, c.env);
    ASSERT_EQ(traps.host.status, 0) << traps.host.err;
    EXPECT_EQ(traps.host.out, alone);
    EXPECT_EQ(traps.hits, recorded.hits);
  }
}

}  // namespace
}  // namespace brenk::testing
