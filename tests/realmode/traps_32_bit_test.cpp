// A 32-bit (i386) program with a SIGTRAP handler: the breakpoints inside the
// handler make the kernel reset its action, which the debugger puts back by
// a call the program's thread makes as a 32-bit thread does.
#include <gtest/gtest.h>

#include <stdexcept>

#include "profile_run.hpp"

namespace brenk::testing {
namespace {

TEST(ThirtyTwoBitPrograms, TheirOwnTrapsReachTheirHandler) {
#ifndef BRENK_HARD_TRAPS32
  GTEST_SKIP() << "no 32-bit build of traps.c: the compiler cannot make one (gcc-multilib)";
#else
  RunResult alone;
  try {
    alone = run_program({BRENK_HARD_TRAPS32});
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "this machine does not run 32-bit programs";
  }
  ASSERT_NE(alone.out.find("after raise 3: 6 caught\n"), std::string::npos) << alone.out;
  ProfileRun run = profile({BRENK_HARD_TRAPS32});
  EXPECT_EQ(run.host.out, alone.out) << run.host.err;
  EXPECT_EQ(run.host.status, alone.status) << run.host.err;
  EXPECT_FALSE(run.hits.empty());
#endif
}

}  // namespace
}  // namespace brenk::testing
