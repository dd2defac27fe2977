/*
 * Turns the argument list into an Options value in two passes: a loop reads options up to the
 * first word that is not one, then a run of checks refuses combinations that do not go together.
 * What follows the options belongs to the profiled program and is copied unread. Errors leave as
 * an InputError, so a caller never sees a half-filled Options.
 */
#include "cli/options.hpp"

#include <cstdlib>

#include "common/input_error.hpp"

namespace brenk {

// The parser does not read this text, so an option added to parse_options has to be added here
// too.
const char* const kUsage =
    "Usage: brenk-host [OPTIONS] [--] PROGRAM [ARG...]     profile a program from its start\n"
    "       brenk-host [OPTIONS] --attach PID [PROGRAM]     profile a running process\n"
    "       brenk-host [OPTIONS] --scenario FILE            replay a scenario file\n"
    "       brenk-host [OPTIONS] --replay RUNFILE           report a recorded run again\n"
    "\n"
    "Runs PROGRAM under the debugger with a breakpoint on every basic block, counts\n"
    "the hits and the time per block and per function, and writes an HTML report.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE       write the report to FILE (default: ./brenk-report.html)\n"
    "      --template FILE     the report template (default: DIR/plugins/brenk/template.htm)\n"
    "      --attach PID        profile the running process PID; Ctrl-C detaches and it runs on\n"
    "      --hotkey-after SEC  start PROGRAM, begin profiling SEC seconds later\n"
    "      --traps             every breakpoint a trap, as a debugger's (slower; for\n"
    "                          comparison): by default hits are recorded inside the program\n"
    "      --module NAME       profile the shared library NAME (a soname such as\n"
    "                          libz.so.1, a file's base name or a path) as the program\n"
    "                          loads it; repeatable; \"main\" names the program itself.\n"
    "                          Without it, the program alone; with it, only what it names\n"
    "      --record FILE       also write the run to FILE (a run file), to report later\n"
    "      --replay FILE       report a run file again, without the program: with\n"
    "                          --template and -o, the report of another template\n"
    "      --quiet             no progress line on standard error\n"
    "      --idadir DIR        the host directory (default: the parent of brenk-host's folder)\n"
    "      --plugin PATH       load this plug-in instead of every *.so in DIR/plugins\n"
    "      --trace FILE        write one line per plug-in request to FILE\n"
    "      --scenario FILE     scripted mode: the report goes to DIR/plugins/brenk/results.html\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "The program keeps its standard input, output and error; the profiler's messages\n"
    "go to standard error, the last of them naming the report. Ctrl-C ends the run with\n"
    "the report written: a started program is stopped, an attached one keeps running.\n"
    "\n"
    "Exit status: the program's own status, or 128+N when signal N ended it (130 after\n"
    "Ctrl-C); 0 after detaching from an attached program; 1 when the report could not\n"
    "be written or the program could not be run; 2 for a bad command line or input file.\n"
    "\n"
    "Examples:\n"
    "  brenk-host -o gzip.html gzip -9 -c big.txt > big.txt.gz\n"
    "  brenk-host --attach 4242 -o server.html      (Ctrl-C to stop profiling)\n"
    "  brenk-host --module main --module liblzma.so.5 xz -9 -k big.txt\n";

namespace {

// Adds the host's name and the hint, so callers pass the bare problem. It does not return, so code
// after a check may rely on it.
[[noreturn]] void bad_option(const std::string& problem) {
  throw InputError("brenk-host: " + problem + " (see brenk-host --help)");
}

}  // namespace

// For {"-o", "r.html", "gzip", "-9"} the loop stores r.html, stops at index 2 and leaves {"gzip",
// "-9"} as the program, so -9 is not taken for an option of the host.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  std::size_t i = 0;
  // Moves i onto the value, and the loop's own ++i then passes it. The next argument is taken
  // whatever it looks like: "--record --quiet" records to a file named --quiet. The caller's `a`
  // still refers to the flag afterwards.
  auto value = [&](const std::string& flag) -> std::string {
    if (i + 1 >= args.size()) bad_option(flag + " needs a value");
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--traps") {
      o.traps = true;
    } else if (a == "-o" || a == "--output") {
      o.output = value(a);
      if (o.output->empty()) bad_option(a + " needs a file name");
    } else if (a == "--template") {
      o.report_template = value(a);
    } else if (a == "--idadir") {
      o.idadir = value(a);
    } else if (a == "--plugin") {
      o.plugin = value(a);
    } else if (a == "--trace") {
      o.trace = value(a);
    } else if (a == "--scenario") {
      o.scenario = value(a);
    } else if (a == "--record") {
      o.record = value(a);
      if (o.record->empty()) bad_option("--record needs a file name");
    } else if (a == "--module") {
      o.modules.push_back(value(a));
      if (o.modules.back().empty()) bad_option("--module needs a name");
    } else if (a == "--replay") {
      o.replay = value(a);
    } else if (a == "--attach") {
      std::string v = value(a);
      char* end = nullptr;
      long pid = std::strtol(v.c_str(), &end, 10);
      // *end refuses trailing text such as "42x"; a number too large for long comes back as
      // LONG_MAX and fails the upper bound, which is the largest int. Zero and negatives are
      // refused because kill() reads them as groups of processes.
      if (v.empty() || *end || pid <= 0 || pid > 0x7FFFFFFF)
        bad_option("--attach needs a process id, got \"" + v + "\"");
      o.attach_pid = static_cast<int>(pid);
    } else if (a == "--hotkey-after") {
      std::string v = value(a);
      char* end = nullptr;
      double s = std::strtod(v.c_str(), &end);
      // Written as !(s >= 0) so that NaN fails too. The upper bound shuts out infinity and keeps
      // the later conversion to microseconds at 1e12 or less, well inside long long.
      if (v.empty() || *end || !(s >= 0) || s > 1e6)
        bad_option("--hotkey-after needs a number of seconds, got \"" + v + "\"");
      o.hotkey_after = s;
    } else if (a.size() > 1 && a[0] == '-') {
      bad_option("unknown option " + a);
    } else {
      // A lone "-" or an empty argument also ends the options here, being too short for the test
      // above.
      break;
    }
  }
  for (; i < args.size(); ++i) o.program.push_back(args[i]);
  // Help and version skip the checks on combinations, but a bad option met in the loop has already
  // thrown.
  if (o.help || o.version) return o;
  // Presence is tested, not value: --hotkey-after 0 counts as given.
  if (o.scenario && (!o.program.empty() || o.attach_pid || o.hotkey_after))
    bad_option("--scenario takes no program, --attach or --hotkey-after");
  if (o.scenario && (o.output || o.report_template))
    bad_option("--scenario takes no --output or --template");
  if (o.attach_pid && o.hotkey_after) bad_option("--attach and --hotkey-after exclude each other");
  // --output and --template are absent from this list because a replay may write its report with
  // another template.
  if (o.replay && (o.scenario || !o.program.empty() || o.attach_pid || o.hotkey_after ||
                   o.record || o.traps)) {
    bad_option("--replay takes no program, --scenario, --attach, --hotkey-after, --record or --traps");
  }
  if (o.scenario && o.record) bad_option("--scenario takes no --record");
  if ((o.scenario || o.replay) && !o.modules.empty())
    bad_option("--module is for a program that runs, not --scenario or --replay");
  // --attach alone is enough, and a PROGRAM beside it is accepted as the file the process runs.
  if (!o.scenario && !o.replay && o.program.empty() && !o.attach_pid)
    bad_option("give a PROGRAM to profile, --attach PID, --replay FILE or --scenario FILE");
  return o;
}

}  // namespace brenk
