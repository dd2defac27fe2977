// brenk-host as scripts and CI use it: the program's exit status passed on,
// standard output left to the program, the report where -o says, help,
// version, bad options and processes, and the progress line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "background.hpp"
#include "run_host.hpp"

namespace brenk::testing {
namespace {

// Each test here runs the host binary as a child process and checks what a script would see of it:
// exit status, the two output streams and the report file. Runs that end on their own go through
// run_program; those that need a signal at a certain moment use Background, wait for a known piece
// of output, send the signal, and collect status and output after the wait. host_command puts the
// plugin and report options in front, so what follows may be further options such as --attach, or
// a program with its arguments. Most tests loop over a local table of cases, while ProgramEnds
// takes its cases from kEndCases as test parameters.
std::vector<std::string> host_command(const std::string& report, std::vector<std::string> rest) {
  std::vector<std::string> c = {BRENK_HOST, "--plugin", BRENK_PLUGIN, "-o", report};
  c.insert(c.end(), rest.begin(), rest.end());
  return c;
}

// One final newline is not counted as starting another line: for "a\nb\n" `end` becomes 3, the
// search finds the newline at 1, and the result is "b". Text without a newline comes back whole,
// and empty text gives "".
std::string last_line(const std::string& text) {
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  // The search starts before the newline that was just dropped. With `end` at 0, `end - 1` would
  // wrap around to the largest size, hence the 0.
  std::size_t from = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(from == std::string::npos ? 0 : from + 1,
                     end - (from == std::string::npos ? 0 : from + 1));
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// How a program run under the profiler ends.
enum class Ending { by_itself, killed_from_outside, ctrl_c_started, ctrl_c_attached };

// `argv` is the profiled program's own command, without the host's options, so that it can also be
// run alone. `status` is the status expected of the host, not of the program.
struct EndCase {
  const char* name;
  std::vector<std::string> argv;
  Ending ending;
  int status;
  std::string line;  // the line about the program's end on stderr ("" for none)
};

// These strings must stay above kEndCases: its initializer reads them, and the non-constant
// globals of one source file are initialized in the order they are defined.
const std::string kExit = BRENK_HARD_EXIT_CODE;
const std::string kCrash = BRENK_HARD_CRASH;
const std::string kBeat = BRENK_HARD_HEARTBEAT;

// A death by signal is expected as 128 plus the signal's number, as shells report it: 128 + 11 =
// 139 for the segmentation fault, 130 for Ctrl-C. Detaching from an attached program counts as
// success, status 0. "PID" in the last line is a placeholder that the test fills in once the
// program runs.
const EndCase kEndCases[] = {
    {"Exit0", {kExit, "0"}, Ending::by_itself, 0, ""},
    {"Exit3", {kExit, "3"}, Ending::by_itself, 3, base(kExit) + " exited with status 3"},
    {"Exit255", {kExit, "255"}, Ending::by_itself, 255, base(kExit) + " exited with status 255"},
    {"Segfault",
     {kCrash},
     Ending::by_itself,
     128 + SIGSEGV,
     base(kCrash) + " was killed by signal 11 (Segmentation fault)"},
    {"KilledFromOutside",
     {kBeat},
     Ending::killed_from_outside,
     128 + SIGKILL,
     base(kBeat) + " was killed by signal 9 (Killed)"},
    {"CtrlCOnAStartedProgram",
     {kBeat},
     Ending::ctrl_c_started,
     128 + SIGINT,
     base(kBeat) + " was stopped: the profiler got signal 2 (Interrupt)"},
    {"CtrlCOnAnAttachedProgram",
     {kBeat},
     Ending::ctrl_c_attached,
     0,
     "detached from " + base(kBeat) + " (process PID), which keeps running"},
};

class ProgramEnds : public ::testing::TestWithParam<EndCase> {};

// The switch only brings about the ending and fills `host`; the checks after it are shared by all
// endings. `alone` is set just for programs that end by themselves, since the output of an
// interrupted run has no fixed length to compare with.
TEST_P(ProgramEnds, StatusLineOutputAndReport) {
  const EndCase& c = GetParam();
  TempDir dir;
  const std::string report = (dir.path() / "out.html").string();
  RunResult host;
  std::string expected_line = c.line;
  std::optional<RunResult> alone;
  switch (c.ending) {
    case Ending::by_itself:
      host = run_program(host_command(report, c.argv));
      alone = run_program(c.argv);
      break;
    case Ending::killed_from_outside:
    case Ending::ctrl_c_started: {
      Background h(host_command(report, c.argv));
      std::smatch beat;
      std::string out;
      // Waiting for beat number 3, with its newline, guarantees the three complete lines checked
      // below. The captured number is used as the process id to kill.
      const std::regex first_beat("heartbeat (\\d+) 3\n");
      // `out` lives outside the lambda because `beat` keeps iterators into the searched string,
      // which must still exist, unchanged, when beat[1] is read.
      ASSERT_TRUE(eventually([&] { return std::regex_search(out = h.out(), beat, first_beat); }))
          << h.err();
      // Either the profiled program is killed behind the host's back, or the host itself is
      // interrupted; the expected line on standard error differs accordingly.
      if (c.ending == Ending::killed_from_outside)
        ::kill(std::stoi(beat[1]), SIGKILL);
      else
        ::kill(h.pid(), SIGINT);
      // The wait comes first, so that the output is read after the host has ended and includes its
      // closing lines.
      host.status = h.wait();
      host.out = h.out();
      host.err = h.err();
      break;
    }
    case Ending::ctrl_c_attached: {
      Background program(c.argv);
      // Two beats show that the program is up and running on its own before the host attaches.
      ASSERT_TRUE(eventually([&] { return count_lines(program.out(), "heartbeat ") >= 2; }));
      Background h(host_command(report, {"--attach", std::to_string(program.pid())}));
      // An interrupt sent earlier could reach the host while it is still attaching, and the case
      // is about a target that is already running again.
      ASSERT_TRUE(eventually([&] {
        return h.err().find("Resuming target process...") != std::string::npos;
      })) << h.err();
      ::kill(h.pid(), SIGINT);
      host.status = h.wait();
      host.out = h.out();
      host.err = h.err();
      expected_line = std::regex_replace(c.line, std::regex("PID"), std::to_string(program.pid()));
      EXPECT_EQ(host.out, "") << "the attached program's output is its own";
      break;
    }
  }
  EXPECT_EQ(host.status, c.status) << host.err;
  if (alone) {
    // Standard output byte for byte, and the program's own standard error too.
    EXPECT_EQ(host.out, alone->out);
    // The host writes to the same stream, so the program's text is searched for as one unbroken
    // piece. If the program wrote nothing, the empty string is found at once.
    EXPECT_NE(host.err.find(alone->err), std::string::npos);
  } else if (c.ending != Ending::ctrl_c_attached) {
    // Nothing but the program's own lines.
    const std::size_t beats = count_lines(host.out, "heartbeat ");
    EXPECT_GE(beats, 3u);
    EXPECT_EQ(std::count(host.out.begin(), host.out.end(), '\n'), static_cast<long>(beats));
  }
  // A program that ends with status 0 gets no line about its end, so nothing from the host may
  // begin with the program's name.
  if (expected_line.empty())
    EXPECT_EQ(host.err.find("brenk-host: " + base(c.argv[0])), std::string::npos) << host.err;
  else
    EXPECT_NE(host.err.find("brenk-host: " + expected_line + "\n"), std::string::npos) << host.err;
  EXPECT_EQ(last_line(host.err), "brenk-host: report written to " + report);
  // The closing tag shows that the report was written through to its end, also after a signal.
  EXPECT_NE(read_file(report).find("</html>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramEnds, ::testing::ValuesIn(kEndCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CommandLine, StandardOutputIsTheProgramsOwnThroughAPipe) {
  // As `brenk-host prog > file` in a script: the bytes are the program's.
  TempDir dir;
  RunResult host = run_program(host_command((dir.path() / "r.html").string(), {kExit}));
  RunResult alone = run_program({kExit});
  // The fixed size keeps the comparison from passing on two empty outputs.
  ASSERT_EQ(host.out.size(), 4096u);
  EXPECT_EQ(host.out, alone.out);
}

TEST(CommandLine, TheProgramSeesTheUsersEnvironment) {
  // The host may start itself again with a malloc tunable of its own; the
  // program it runs sees the variables exactly as the user set them.
  TempDir dir;
  const std::string report = (dir.path() / "r.html").string();
  // The first entry leaves the variable unset and the second sets it to an empty value; the two
  // differ in what env prints.
  const std::vector<std::vector<std::string>> settings = {
      {},
      {"GLIBC_TUNABLES="},
      {"GLIBC_TUNABLES=glibc.malloc.perturb=0"},
      {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.empty() ? "unset" : setting[0]);
    // -u removes a value inherited from the test's own environment, so both runs start from the
    // same state. The profiled program is env as well, and prints the variables it was given.
    std::vector<std::string> env = {"/usr/bin/env", "-u", "GLIBC_TUNABLES"};
    env.insert(env.end(), setting.begin(), setting.end());
    std::vector<std::string> host = env, alone = env;
    const std::vector<std::string> profiled = host_command(report, {"/usr/bin/env"});
    host.insert(host.end(), profiled.begin(), profiled.end());
    alone.push_back("/usr/bin/env");
    RunResult h = run_program(host), a = run_program(alone);
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.out, a.out);
  }
}

struct FirstLine {
  const char* name;
  std::vector<std::string> args;
  int status;
  bool on_stdout;
  std::string first_line;
};

// The child is reaped by waitpid, so its number no longer belongs even to a zombie. _exit keeps
// the forked copy from running the test program's exit handlers or flushing its buffers a second
// time.
int gone_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(CommandLine, HelpVersionWrongOptionMissingProcess) {
  const int gone = gone_pid();
  const FirstLine cases[] = {
      {"help",
       {"--help"},
       0,
       true,
       "Usage: brenk-host [OPTIONS] [--] PROGRAM [ARG...]     profile a program from its start"},
      {"short help",
       {"-h"},
       0,
       true,
       "Usage: brenk-host [OPTIONS] [--] PROGRAM [ARG...]     profile a program from its start"},
      {"version", {"--version"}, 0, true, "brenk-host 1.0.0"},
      {"wrong option",
       {"--frobnicate", kExit},
       2,
       false,
       "brenk-host: unknown option --frobnicate (see brenk-host --help)"},
      {"no program",
       {},
       2,
       false,
       "brenk-host: give a PROGRAM to profile, --attach PID, --replay FILE or --scenario FILE "
       "(see brenk-host --help)"},
      {"missing process",
       {"--attach", std::to_string(gone)},
       2,
       false,
       "brenk-host: cannot attach to process " + std::to_string(gone) + ": no such process"},
      {"missing program", {"/nonexistent/prog"}, 2, false, "/nonexistent/prog: no such file"},
  };
  for (const FirstLine& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {BRENK_HOST};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, c.status);
    const std::string& text = c.on_stdout ? r.out : r.err;
    // Without a newline, find gives npos and the whole text is compared.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << text;
    if (c.on_stdout) {
      EXPECT_EQ(r.err, "");
    }
  }
  RunResult help = run_program({BRENK_HOST, "--help"});
  for (const char* option : {"--output", "--template", "--attach", "--hotkey-after", "--quiet",
                             "--version", "Exit status", "Examples"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  RunResult version = run_program({BRENK_HOST, "--version"});
  EXPECT_TRUE(
      std::regex_search(version.out, std::regex("\nlibelf [0-9.]+ .*\nCapstone [0-9]+\\.[0-9]+\n")))
      << version.out;
}

TEST(CommandLine, AReportThatCannotBeWrittenFailsAndKeepsTheEarlierOne) {
  TempDir dir;
  const auto report = dir.path() / "kept.html";
  write_file(report, "earlier report");
  const auto locked = dir.path() / "locked";
  std::filesystem::create_directories(locked);
  chmod(locked.c_str(), 0555);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const bool root = geteuid() == 0;  // root writes into a read-only folder
  std::vector<Case> cases = {
      {"missing template",
       {"-o", report.string(), "--template", (dir.path() / "none.htm").string(), kExit},
       "brenk-host: cannot read the template " + (dir.path() / "none.htm").string() +
           ": No such file or directory"},
      {"template that is a folder",
       {"-o", report.string(), "--template", dir.path().string(), kExit},
       "brenk-host: cannot read the template " + dir.path().string() + ": not a regular file"},
      {"output folder missing",
       {"-o", (dir.path() / "no" / "r.html").string(), kExit},
       "brenk-host: cannot write the report " + (dir.path() / "no" / "r.html").string() +
           ": No such file or directory"},
  };
  // Permission bits do not stop root, so as root this case would write its report and fail the
  // test.
  if (!root)
    cases.push_back({"output folder not writable",
                     {"-o", (locked / "r.html").string(), kExit},
                     "brenk-host: cannot write the report " + (locked / "r.html").string() +
                         ": Permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {BRENK_HOST, "--plugin", BRENK_PLUGIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 1);
    // Equality, not a search: the error is the only thing on standard error.
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(r.out, "") << "the program does not run";
    EXPECT_EQ(read_file(report), "earlier report");
  }
  chmod(locked.c_str(), 0755);
}

TEST(CommandLine, FifosAsProgramOrTemplateAreRefusedNotWaitedOn) {
  TempDir dir;
  // Opening a fifo for reading normally blocks until someone opens it for writing, which nobody
  // does here.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home / "plugins" / "brenk");
  ASSERT_EQ(mkfifo((home / "plugins" / "brenk" / "template.htm").c_str(), 0600), 0);
  const std::string report = (dir.path() / "r.html").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"program", {"-o", report, fifo.string()}, 2, fifo.string() + ": not a regular file"},
      {"template",
       {"-o", report, "--template", fifo.string(), kExit},
       1,
       "brenk-host: cannot read the template " + fifo.string() + ": not a regular file"},
      {"scenario template",
       {"--idadir", home.string(), "--scenario", BRENK_DEMO_SCENARIO},
       2,
       (home / "plugins" / "brenk" / "template.htm").string() + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If the host did wait on the fifo, timeout would end it after 20 seconds with status 124, and
    // the status check would fail instead of the test hanging.
    std::vector<std::string> argv = {"/usr/bin/timeout", "20", BRENK_HOST, "--plugin",
                                     BRENK_PLUGIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.error + "\n");
  }
}

// The hit log's memory: one warning, on standard error, when the log passes
// half of the memory available (8 bytes a hit), naming the hits; none while
// it is far below. 1,600 bytes: the 101st hit passes 800.
TEST(CommandLine, AHitLogPastHalfTheMemoryAvailableIsWarnedOfOnce) {
  TempDir dir;
  const std::string report = (dir.path() / "r.html").string();
  const std::string warning = "brenk-host: the hit log has passed half of the memory available";
  for (const char* available : {"", "1600"}) {
    SCOPED_TRACE(available);
    std::vector<std::string> env;
    // The empty case leaves the variable out altogether. With 1600, half is 800 bytes: 100 hits
    // take exactly 800 and do not pass it, 101 take 808.
    if (*available) env.push_back(std::string("BRENK_MEMORY_AVAILABLE=") + available);
    RunResult r = run_program(host_command(report, {BRENK_EXAMPLE_C}), env);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.err.find(warning);
    if (!*available) {
      EXPECT_EQ(at, std::string::npos) << r.err;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << r.err;
    // Searching again from just past the first match shows that the warning is not repeated.
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" (0 MB): 101 hits at up to 8 bytes each; a longer run may run out of memory\n",
                         at),
              std::string::npos)
        << r.err;
  }
}

TEST(CommandLine, TheReportGoesToTheCurrentFolderByDefault) {
  TempDir dir;
  // The folder is changed in the shell, so the test process keeps its own current folder.
  const std::string command = "cd '" + dir.path().string() + "' && '" + BRENK_HOST +
                              "' --plugin '" + BRENK_PLUGIN + "' '" + kExit + "' > /dev/null";
  RunResult r = run_program({"/bin/sh", "-c", command});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string report = (dir.path() / "brenk-report.html").string();
  EXPECT_EQ(last_line(r.err), "brenk-host: report written to " + report);
  EXPECT_NE(read_file(report).find("</html>"), std::string::npos);
}

TEST(CommandLine, TheProgressLineShowsOnlyOnATerminal) {
  TempDir dir;
  const std::string report = (dir.path() / "r.html").string();
  const std::string host =
      std::string("'") + BRENK_HOST + "' --plugin '" + BRENK_PLUGIN + "' -o '" + report + "' ";
  // Under a pseudo-terminal (script), every phase shows and is cleared.
  RunResult tty = run_program(
      {"/usr/bin/script", "-qec", host + "'" + kExit + "' 2>&1 >/dev/null", "/dev/null"},
      {"BRENK_PROGRESS_AFTER_MS=0"});
  EXPECT_EQ(tty.status, 0) << tty.out << tty.err;
  // "\r\033[K" returns to the start of the line and erases it, so each phase overwrites the one
  // before.
  for (const char* phase : {"\r\033[Kbrenk-host: loading brenk-hard-exit_code (0 s)",
                            "\r\033[Kbrenk-host: arming breakpoints: 0 breakpoints (0 s)",
                            "\r\033[Kbrenk-host: writing the report (0 s)"})
    EXPECT_NE(tty.out.find(phase), std::string::npos) << phase << " in " << tty.out;
  // Every line of the host's own starts on a cleared line.
  const std::size_t written = tty.out.find("brenk-host: report written to");
  ASSERT_NE(written, std::string::npos) << tty.out;
  // The erase sequence is three characters long; a smaller position would make `written - 3` wrap
  // around.
  ASSERT_GE(written, 3u);
  EXPECT_TRUE(tty.out[written - 1] == '\n' || tty.out.substr(written - 3, 3) == "\033[K")
      << tty.out;
  EXPECT_NE(tty.out.find("(0 s)\r\033[KStarting to profile"), std::string::npos) << tty.out;
  // With standard error a pipe, or --quiet, nothing of it.
  RunResult piped = run_program(host_command(report, {kExit}), {"BRENK_PROGRESS_AFTER_MS=0"});
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  // Here the erase sequence is searched for rather than '\r', because a terminal turns each line
  // end into "\r\n" by itself.
  RunResult quiet = run_program(
      {"/usr/bin/script", "-qec", host + "--quiet '" + kExit + "' 2>&1 >/dev/null", "/dev/null"},
      {"BRENK_PROGRESS_AFTER_MS=0"});
  EXPECT_EQ(quiet.out.find("\033[K"), std::string::npos) << quiet.out;
}

}  // namespace
}  // namespace brenk::testing
