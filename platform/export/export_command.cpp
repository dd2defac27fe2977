/*
 * Runs the brenk-export command line: arguments are parsed into a Command, the run file is loaded
 * into a profile, and the writer for the chosen format sends it to a file or standard output. The
 * diff form loads two profiles and takes a path of its own. Bad arguments are thrown as InputError
 * from the parser and turned into an exit status in one place, at the end of run_export.
 */
#include "export/export_command.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/input_error.hpp"
#include "dwarf/source_lines.hpp"
#include "export/callgrind_export.hpp"
#include "export/chrome_trace_export.hpp"
#include "export/drcov_export.hpp"
#include "export/json_export.hpp"
#include "export/lcov_export.hpp"
#include "export/run_diff.hpp"
#include "export/run_profile.hpp"

namespace brenk {

namespace {

const char* const usage =
    "Usage: brenk-export RUNFILE --format FORMAT [-o OUT] [--fail-under PCT]\n"
    "       brenk-export RUNFILE --fail-under PCT\n"
    "       brenk-export diff BEFORE AFTER [-o OUT]\n"
    "\n"
    "Turns a run file of brenk-host --record into another tool's format:\n"
    "  callgrind   callgrind_annotate, KCachegrind (events Hits, Time in microseconds,\n"
    "              and Exec: line executions, as gcov counts them)\n"
    "  lcov        an lcov tracefile for genhtml, Codecov (needs the program's DWARF)\n"
    "  drcov       drcov version 2: the blocks hit\n"
    "  chrome      Chrome trace event JSON (Perfetto): hits per function over time\n"
    "  json        functions and blocks, hit or not, with source lines where known\n"
    "The output goes to OUT, or to standard output. diff compares two runs of a\n"
    "program, function by function and block by block.\n"
    "  --fail-under PCT   exit 1 when fewer than PCT % of the blocks were hit\n"
    "\n"
    "Exit status: 0; 1 when --fail-under is not met or OUT cannot be written;\n"
    "2 for a bad command line or a damaged run file.\n";

// Being marked as not returning lets callers use it as a plain statement and carry on as if the
// checked condition held.
[[noreturn]] void bad(const std::string& problem) {
  throw InputError("brenk-export: " + problem + " (see brenk-export --help)");
}

// The parsed arguments. After parse returns, either diff is set with exactly two files, or there
// is one file and at least one of format and fail_under.
struct Command {
  std::vector<std::string> files;
  std::optional<std::string> format;
  std::optional<std::string> output;
  std::optional<double> fail_under;
  bool diff = false;
};

Command parse(const std::vector<std::string>& args) {
  Command c;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the current option and advances the loop index, so the loop does
    // not see that argument again. It is taken as it stands, even when it begins with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) bad(a + " needs a value");
      return args[++i];
    };
    if (a == "--format") {
      c.format = value();
    } else if (a == "-o" || a == "--output") {
      c.output = value();
      if (c.output->empty()) bad(a + " needs a file name");
    } else if (a == "--fail-under") {
      const std::string v = value();
      char* end = nullptr;
      const double pct = std::strtod(v.c_str(), &end);
      // The range test is written as a negation so that NaN, which strtod accepts, is refused too.
      // A non-null *end means trailing text, as in "80%".
      if (v.empty() || *end || !(pct >= 0 && pct <= 100))
        bad("--fail-under needs a percentage from 0 to 100, got \"" + v + "\"");
      c.fail_under = pct;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not get here; it is taken as a file name.
      bad("unknown option " + a);
    } else if (c.files.empty() && a == "diff") {
      // The word counts as the subcommand only while no file has been given; after that it is an
      // ordinary file name.
      c.diff = true;
    } else {
      c.files.push_back(a);
    }
  }
  if (c.diff) {
    if (c.files.size() != 2) bad("diff needs two run files");
    if (c.format || c.fail_under) bad("diff takes no --format or --fail-under");
    return c;
  }
  if (c.files.size() != 1) bad("give one run file");
  if (!c.format && !c.fail_under) bad("give --format or --fail-under");
  // Keep this list in step with the dispatch in run_export: a name accepted here without a writer
  // there would produce an empty output and still report success.
  if (c.format && *c.format != "callgrind" && *c.format != "lcov" && *c.format != "drcov" &&
      *c.format != "chrome" && *c.format != "json") {
    bad("unknown format \"" + *c.format + "\"");
  }
  return c;
}

// Writes what `write` makes to the output (a file, or standard output).
bool emit(const Command& c, const std::function<void(std::ostream&)>& write) {
  if (!c.output) {
    write(std::cout);
    std::cout.flush();
    return static_cast<bool>(std::cout);
  }
  std::ofstream out(*c.output, std::ios::binary | std::ios::trunc);
  // When the file could not be opened the writer is skipped, and the stream's failed state carries
  // through to the result.
  if (out) write(out);
  // Closing before the test flushes the buffer, so an error that shows up only then, such as a
  // full disk, is still reported.
  out.close();
  if (!out) std::cerr << "brenk-export: cannot write " << *c.output << '\n';
  return static_cast<bool>(out);
}

}  // namespace

int run_export(const std::vector<std::string>& args) {
  try {
    // Help is looked for before parsing, so it wins over any mistake elsewhere on the command
    // line.
    for (const std::string& a : args) {
      if (a == "-h" || a == "--help") {
        std::cout << usage;
        return 0;
      }
    }
    const Command c = parse(args);
    if (c.diff) {
      // Both runs are loaded before emit opens the output, so a run file that fails to load leaves
      // an existing output file untouched.
      const RunProfile before = profile_run(c.files[0]);
      const RunProfile after = profile_run(c.files[1]);
      return emit(c, [&](std::ostream& out) { write_run_diff(before, after, out); }) ? 0 : 1;
    }
    const RunProfile profile = profile_run(c.files[0]);
    if (c.format) {
      const std::string& f = *c.format;
      std::optional<SourceLines> lines;
      // The formats named here are the ones whose writers dereference lines below; a new writer
      // that needs source lines must be added to this test as well.
      if (f == "callgrind" || f == "lcov" || f == "json") {
        lines.emplace(SourceLines::load(profile.program.path, profile.program.build_id));
        if (f == "lcov" && lines->empty()) {
          std::cerr << "brenk-export: " << profile.program.path
                    << " has no DWARF line table (nor a debug file by its build-id): lcov needs "
                       "source lines\n";
          // Returning before emit keeps an existing output file from being truncated.
          return 1;
        }
      }
      const bool written = emit(c, [&](std::ostream& out) {
        if (f == "callgrind") write_callgrind(profile, *lines, out);
        if (f == "lcov") write_lcov(profile, *lines, out);
        if (f == "json") write_json(profile, *lines, out);
        if (f == "drcov") write_drcov(profile, out);
        if (f == "chrome") write_chrome_trace(profile, out);
      });
      if (!written) return 1;
    }
    // The threshold is checked after the output is written, so a run that falls short still leaves
    // its report behind along with exit status 1.
    if (c.fail_under) {
      const double hit = hit_block_percent(profile);
      // The comparison uses the unrounded value while the message shows one decimal: 74.96 against
      // 75 fails and is printed as 75.0.
      if (hit < *c.fail_under) {
        std::ostringstream line;
        line.precision(1);
        line << std::fixed << "brenk-export: " << hit << " % of the blocks were hit, under "
             << *c.fail_under << " %\n";
        std::cerr << line.str();
        return 1;
      }
    }
    return 0;
  } catch (const InputError& e) {
    // Only InputError gives status 2; other standard exceptions end in the handler below with
    // status 1.
    std::cerr << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "brenk-export: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace brenk
