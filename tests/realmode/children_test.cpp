// Programs whose children run in the parent's memory (vfork children, CLONE_VM
// clones) and run code of the parent's executable before they exec or exit,
// as dash and CPython make them: under the profiler, started or attached to,
// they print and end as they do alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "background.hpp"
#include "profile_run.hpp"

namespace brenk::testing {
namespace {

// The first of `paths` that can be executed.
std::optional<std::string> installed(const std::vector<std::string>& paths) {
  for (const std::string& path : paths)
    if (::access(path.c_str(), X_OK) == 0) return path;
  return std::nullopt;
}

const std::optional<std::string> dash = installed({"/usr/bin/dash", "/bin/dash"});
// Debian's interpreter, which holds CPython in its executable (a python3 that
// loads libpython runs its children's code in a library, which is not profiled).
const std::optional<std::string> python = installed({"/usr/bin/python3"});

// External commands and their statuses, a subshell, and an exit status of its own.
constexpr const char* dash_commands =
    "sleep 0.01; echo rc=$?; for c in true false; do /bin/$c; echo $c=$?; done; "
    "(exit 3); echo sub=$?; exit 4";

std::uint64_t symbol(const std::string& program, const std::string& name) {
  RunResult r = run_program({BRENK_NM, "--defined-only", program});
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("([0-9a-f]+) [Tt] " + name + "\n")))
    throw std::runtime_error("no symbol " + name);
  return std::stoull(m[1], nullptr, 16);
}

TEST(ChildrenInTheParentsMemory, StartedProgramsPrintAndEndAsAlone) {
  struct Case {
    const char* what;
    std::optional<std::string> program;  // nullopt: not installed, skipped
    std::vector<std::string> args;
    std::size_t fork_notices;  // children let go unprofiled are named once
  };
  const Case cases[] = {
      {"vfork and CLONE_VM children", BRENK_HARD_VFORK, {}, 0},
      {"dash", dash, {"-c", dash_commands}, 1},  // its subshell is a fork
  };
  for (const Case& c : cases) {
    if (!c.program) {
      std::printf("skipped: %s is not installed\n", c.what);
      continue;
    }
    std::vector<std::string> argv = {*c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult alone = run_program(argv);
    ProfileRun run = profile(argv);
    EXPECT_EQ(run.host.out, alone.out) << c.what << "\n" << run.host.err;
    EXPECT_EQ(run.host.status, alone.status) << c.what << "\n" << run.host.err;
    EXPECT_FALSE(run.hits.empty()) << c.what;
    EXPECT_EQ(count_lines(run.host.err, "brenk-host: process "), c.fork_notices)
        << c.what << "\n" << run.host.err;
  }
}

TEST(ChildrenInTheParentsMemory, OnlyTheParentsHitsAreCounted) {
  // The parent calls mix 500 times beside its clone; the children call it
  // 100 to 103 times each, and 500 times in the clone: none of theirs counts.
  ProfileRun run = profile({BRENK_HARD_VFORK});
  ASSERT_EQ(run.host.status, 0) << run.host.err;
  EXPECT_EQ(run.hits[static_cast<std::uint32_t>(symbol(BRENK_HARD_VFORK, "mix"))], 500u);
}

TEST(ChildrenInTheParentsMemory, AttachedProgramsPrintAndEndAsAlone) {
  // Each says "ready", then waits for a file (dash and Python start children
  // meanwhile), then starts its children and exits with a status of its own.
  constexpr const char* dash_script = "echo ready; while [ ! -e \"$0\" ]; do sleep 0.01; done; ";
  // os._exit: the interpreter's own ending would take long under the profiler.
  constexpr const char* python_script =
      "import os, subprocess, sys, time\n"
      "print('ready', flush=True)\n"
      "while not os.path.exists(sys.argv[1]): time.sleep(0.01)\n"
      "print('true', subprocess.run(['true']).returncode, flush=True)\n"
      "os._exit(5)\n";
  struct Case {
    const char* what;
    std::optional<std::string> program;
    std::vector<std::string> args;  // the file to wait for follows
  };
  const Case cases[] = {
      {"vfork and CLONE_VM children", BRENK_HARD_VFORK, {}},
      {"dash", dash, {"-c", std::string(dash_script) + dash_commands}},
      {"python3's subprocess", python, {"-c", python_script}},
  };
  for (const Case& c : cases) {
    if (!c.program) {
      std::printf("skipped: %s is not installed\n", c.what);
      continue;
    }
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string go = (dir.path() / "go").string();
    std::vector<std::string> argv = {*c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(go);

    Background program(argv);
    ASSERT_TRUE(eventually([&] { return program.out() == "ready\n"; })) << program.out();
    TempDir home;
    write_file(home.path() / "plugins" / "brenk" / "template.htm", "%BLOCKS_BY_HITS%");
    Background host({BRENK_HOST, "--idadir", home.path().string(), "--plugin", BRENK_PLUGIN, "-o",
                     (home.path() / "report.html").string(), "--attach",
                     std::to_string(program.pid())});
    // Arming python3 takes a while in a sanitizer build: up to two minutes.
    bool resumed = false;
    for (int i = 0; i < 12 && !resumed; ++i)
      resumed = eventually(
          [&] { return host.err().find("Resuming target process...") != std::string::npos; });
    ASSERT_TRUE(resumed) << host.err();
    write_file(go, "");
    const int host_status = host.wait();
    const int status = program.wait();

    RunResult alone = run_program(argv);  // the file is there: no waiting
    EXPECT_EQ(program.out(), alone.out);
    EXPECT_EQ(status, alone.status);
    EXPECT_EQ(host_status, alone.status) << host.err();
  }
}

}  // namespace
}  // namespace brenk::testing
