// The start-up of brenk-host on large programs, phase by phase, as brenk-host
// runs it in real mode:
//   1. the ELF load (the program into the database),
//   2. the plug-in's walk with its requests (brenk.so's command: the block
//      walk over the database and one breakpoint request per block start),
//   3. the arming (the Linux debugger starts the program and arms every
//      breakpoint before its first instruction; hits recorded in the program,
//      as brenk-host does by default).
// Their sum is the time from the command to the program's first instruction,
// less starting brenk-host itself. Each phase is also given per 100,000
// breakpoints. The started program is killed once armed.
//
//   startup_bench [--digest] [--armed-digest] [--traps] [--load-only] [--rounds N] [PROGRAM...]
// PROGRAM defaults to /usr/bin/gdb, node and python3; a name without a slash
// is looked up in PATH, skipping what is not an ELF file (version-manager
// shims), and a program not found is skipped. --traps arms every breakpoint
// as an int3 trap (brenk-host --traps) instead of recording hits. Each program is run ROUNDS
// times (default 1); the best time of each phase is reported.
// Each phase is timed on the wall clock, and the load and the walk in CPU time
// too (every thread of the load; the walking thread), which other work on
// the machine disturbs less. Every run prints a digest of the breakpoint
// list (the same list gives the same digest); --digest adds one of the whole
// database (heads, flags, functions with names, code references both ways),
// to check that a change leaves both as they were. With the environment
// variable BRENK_PLUGIN another plug-in library is loaded. --armed-digest
// adds one of the armed program's code, as it stands at its first
// instruction: every executable mapping's bytes with its address, those of
// files (the program's code with its patches and traps, the dynamic linker)
// apart from the anonymous ones (the stubs, the out-of-line copies). The
// programs then run without address randomization, so that the same arming
// gives the same bytes at the same addresses. --load-only stops
// after the ELF load (no walk, no program started), to time and profile the
// load alone.
#include <fcntl.h>
#include <sys/personality.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/huge_page_heap.hpp"
#include "elf/elf_database.hpp"
#include "kernel/debugger.hpp"
#include "kernel/kernel.hpp"
#include "kernel/kernel_exports.hpp"
#include "kernel/plugin_loader.hpp"
#include "ptrace/ptrace_debugger.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of the process (every thread) or of the calling thread: less
// at the mercy of other work on the machine than wall time.
double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// FNV-1a over 64-bit words.
class Digest {
 public:
  void add(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash_ ^= (value >> (8 * i)) & 0xFF;
      hash_ *= 0x100000001b3ull;
    }
  }
  void add(const std::string& text) {
    add(text.size());
    for (unsigned char c : text) {
      hash_ ^= c;
      hash_ *= 0x100000001b3ull;
    }
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

bool is_elf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "\177ELF", 4) == 0;
}

// The ELF file a program name stands for, or nullopt.
std::optional<std::string> resolve(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (name.find('/') != std::string::npos) {
    const fs::path real = fs::canonical(name, ec);
    if (!ec && is_elf(real)) return real.string();
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t begin = 0; begin <= dirs.size();) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(begin, end - begin)) / name;
    begin = end + 1;
    if (access(candidate.c_str(), X_OK) != 0) continue;
    const fs::path real = fs::canonical(candidate, ec);
    if (!ec && is_elf(real)) return real.string();
  }
  return std::nullopt;
}

// Heads with their flags and references both ways, functions with their
// names: everything the plug-in can ask of the database.
std::uint64_t database_digest(const brenk::Database& db) {
  Digest d;
  const flags_t first = db.flags(0);
  ea_t ea = first != 0 && first != FF_TAIL ? 0 : db.next_head(0, BADADDR);
  for (; ea != BADADDR; ea = db.next_head(ea, BADADDR)) {
    d.add(ea);
    d.add(db.flags(ea));
    for (ea_t to : db.crefs_from(ea)) d.add(to);
    d.add(0xFFFFFFFFFFull);
    for (ea_t from : db.crefs_to(ea)) d.add(from);
    d.add(0xFFFFFFFFFFull);
  }
  for (std::size_t n = 0; n < db.function_count(); ++n) {
    const func_t* f = db.function_at(n);
    d.add(f->start_ea);
    d.add(f->end_ea);
    const std::string* name = db.function_name(f->start_ea);
    d.add(name ? *name : std::string("\n(none)"));
  }
  return d.value();
}

// The bytes of every executable mapping of process `pid`, with their
// addresses: of files, and anonymous.
struct ArmedCode {
  Digest files, anonymous;
  std::uint64_t file_bytes = 0, anonymous_bytes = 0;
};

ArmedCode armed_code(pid_t pid) {
  ArmedCode out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> bytes;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, file;
    fields >> range >> perms >> offset >> device >> inode >> file;
    if (perms.size() < 3 || perms[2] != 'x' || file == "[vsyscall]") continue;
    const std::size_t dash = range.find('-');
    const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    bytes.resize(to - from);
    const bool anonymous = file.empty();
    Digest& d = anonymous ? out.anonymous : out.files;
    d.add(from);
    d.add(to);
    d.add(file);
    std::size_t done = 0;
    while (mem >= 0 && done < bytes.size()) {
      const ssize_t n = pread(mem, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(from + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done < bytes.size()) {
      d.add(std::string("\n(unreadable)"));
      continue;
    }
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      d.add(word);
    }
    (anonymous ? out.anonymous_bytes : out.file_bytes) += bytes.size();
  }
  if (mem >= 0) close(mem);
  return out;
}

// The Linux debugger, with the time its start takes (the arming) and the
// breakpoints it was given. The program's output goes to /dev/null.
class TimedDebugger : public brenk::Debugger {
 public:
  // `armed_digest`: digests the armed program's code, outside the timing.
  TimedDebugger(brenk::PtraceOptions options, bool armed_digest)
      : inner_(with_digest(std::move(options), armed_digest)) {}
  const char* name() const override { return inner_.name(); }
  bool start(const std::string& path, const std::string& args, const std::string& dir,
             const std::vector<ea_t>& breakpoints, std::string& error) override {
    breakpoints_ = breakpoints;
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    const auto begin = Clock::now();
    const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    digest_seconds_ = digest_cpu_seconds_ = 0;
    const bool started = inner_.start(path, args, dir, breakpoints, error);
    start_seconds_ = seconds_since(begin) - digest_seconds_;
    start_cpu_seconds_ = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu - digest_cpu_seconds_;
    dup2(saved, 1);
    close(saved);
    return started;
  }
  bool insert_breakpoint(ea_t ea) override { return inner_.insert_breakpoint(ea); }
  void remove_breakpoint(ea_t ea) override { inner_.remove_breakpoint(ea); }
  void request_suspend() override { inner_.request_suspend(); }
  void resume() override { inner_.resume(); }
  std::optional<brenk::DebugEvent> wait_event() override { return inner_.wait_event(); }

  double start_seconds() const { return start_seconds_; }
  double start_cpu_seconds() const { return start_cpu_seconds_; }
  const std::vector<ea_t>& breakpoints() const { return breakpoints_; }
  const ArmedCode& armed() const { return armed_; }

 private:
  brenk::PtraceOptions with_digest(brenk::PtraceOptions options, bool armed_digest) {
    if (armed_digest) {
      options.on_armed = [this](pid_t pid) {
        const auto begin = Clock::now();
        const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        armed_ = armed_code(pid);
        digest_seconds_ = seconds_since(begin);
        digest_cpu_seconds_ = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
      };
    }
    return options;
  }

  brenk::PtraceDebugger inner_;
  double start_seconds_ = 0, start_cpu_seconds_ = 0;
  double digest_seconds_ = 0, digest_cpu_seconds_ = 0;
  std::vector<ea_t> breakpoints_;
  ArmedCode armed_;
};

std::string plugin_path() {
  const char* path = std::getenv("BRENK_PLUGIN");
  return path && *path ? path : BRENK_PLUGIN;
}

struct Phases {
  double load = 1e9, walk = 1e9, arm = 1e9;
  double load_cpu = 1e9, walk_cpu = 1e9;  // CPU seconds: every thread / the walking one
  std::size_t breakpoints = 0, heads = 0, functions = 0;
  std::uint64_t breakpoint_digest = 0, database_digest = 0;
  ArmedCode armed;  // of the last round
};

// One start-up of `path`; false with a line on standard error when it failed.
bool start_up(const std::string& path, bool digest, bool armed_digest, bool traps, bool load_only,
              Phases& best) {
  auto begin = Clock::now();
  double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  brenk::ElfProgram program = brenk::load_elf_program(path);
  best.load = std::min(best.load, seconds_since(begin));
  best.load_cpu = std::min(best.load_cpu, cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
  best.heads = program.db.head_count();
  best.functions = program.db.function_count();
  if (digest) best.database_digest = database_digest(program.db);
  if (load_only) return true;

  brenk::Kernel kernel(std::move(program.db));
  kernel.set_message_sink([](std::string_view) {});
  brenk::PtraceOptions options;
  options.pie = program.pie;
  options.link_entry = program.entry;
  options.default_args = {"--version"};
  options.record_hits = !traps;
  auto owned = std::make_unique<TimedDebugger>(options, armed_digest);
  TimedDebugger& debugger = *owned;
  kernel.select_debugger(std::move(owned));
  brenk::set_current_kernel(&kernel);
  bool ok = true;
  {
    std::unique_ptr<brenk::LoadedPlugin> plugin = brenk::load_plugin(plugin_path());
    if (!plugin) {
      std::fprintf(stderr, "the plug-in asked to be unloaded\n");
      ok = false;
    } else {
      begin = Clock::now();
      cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      kernel.plugin_call([&plugin] { plugin->descriptor().run(0); });
      const double total = seconds_since(begin);
      const double total_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
      if (kernel.process_state() == brenk::ProcessState::none) {
        std::fprintf(stderr, "%s: not started: %s\n", path.c_str(), kernel.start_error().c_str());
        ok = false;
      } else {
        best.arm = std::min(best.arm, debugger.start_seconds());
        best.walk = std::min(best.walk, total - debugger.start_seconds());
        best.walk_cpu = std::min(best.walk_cpu, total_cpu - debugger.start_cpu_seconds());
        best.breakpoints = debugger.breakpoints().size();
        Digest d;
        for (ea_t ea : debugger.breakpoints()) d.add(ea);
        best.breakpoint_digest = d.value();
        best.armed = debugger.armed();
      }
    }
  }  // term and unload the plug-in while the kernel still answers
  brenk::set_current_kernel(nullptr);
  return ok;  // the kernel's debugger kills the program
}

}  // namespace

int main(int argc, char** argv) {
  // As brenk-host starts: with huge pages for the heap, where the database,
  // the breakpoint list and the tables grow.
  brenk::restart_with_huge_page_heap(argv);
  bool digest = false, armed_digest = false, traps = false, load_only = false;
  int rounds = 1;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--digest")
      digest = true;
    else if (arg == "--armed-digest")
      armed_digest = true;
    else if (arg == "--traps")
      traps = true;
    else if (arg == "--load-only")
      load_only = true;
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      names.push_back(arg);
  }
  if (names.empty()) names = {"/usr/bin/gdb", "node", "python3"};
  // Inherited by the programs started.
  if (armed_digest) personality(ADDR_NO_RANDOMIZE);

  std::printf("%-28s %10s %11s | %9s %9s %9s | per 100,000 breakpoints: %8s %8s %8s | %8s\n",
              "program", "blocks", "heads", "load ms", "walk ms", "arm ms", "load", "walk", "arm",
              "to 1st s");
  int status = 0;
  for (const std::string& name : names) {
    const std::optional<std::string> path = resolve(name);
    if (!path) {
      std::printf("%-28s skipped: no ELF program of that name here\n", name.c_str());
      continue;
    }
    Phases best;
    try {
      for (int round = 0; round < rounds; ++round)
        if (!start_up(*path, digest && round == 0, armed_digest, traps, load_only, best))
          status = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", path->c_str(), e.what());
      status = 1;
      continue;
    }
    if (load_only) {
      std::printf("%-28s %10s %11zu | %9.0f %9s %9s | load only, CPU %.0f ms\n", path->c_str(), "",
                  best.heads, best.load * 1e3, "", "", best.load_cpu * 1e3);
      if (digest)
        std::printf("%-28s database digest %016jx (%zu functions)\n", "",
                    static_cast<std::uintmax_t>(best.database_digest), best.functions);
      std::fflush(stdout);
      continue;
    }
    if (best.breakpoints == 0) continue;
    const double per = 100000.0 / static_cast<double>(best.breakpoints) * 1e3;
    std::printf("%-28s %10zu %11zu | %9.0f %9.0f %9.0f | %24s %8.0f %8.1f %8.1f | %8.2f\n",
                path->c_str(), best.breakpoints, best.heads, best.load * 1e3, best.walk * 1e3,
                best.arm * 1e3, "", best.load * per, best.walk * per, best.arm * per,
                best.load + best.walk + best.arm);
    std::printf("%-28s %10s %11s | %9.0f %9.0f %9s | %24s %8.0f %8.1f %8s | (CPU time)\n", "", "",
                "", best.load_cpu * 1e3, best.walk_cpu * 1e3, "", "", best.load_cpu * per,
                best.walk_cpu * per, "");
    std::printf("%-28s breakpoint list digest %016jx", "",
                static_cast<std::uintmax_t>(best.breakpoint_digest));
    if (digest)
      std::printf(", database digest %016jx (%zu functions)",
                  static_cast<std::uintmax_t>(best.database_digest), best.functions);
    std::printf("\n");
    if (armed_digest)
      std::printf("%-28s armed digest: files %016jx (%ju bytes), anonymous %016jx (%ju bytes)\n",
                  "", static_cast<std::uintmax_t>(best.armed.files.value()),
                  static_cast<std::uintmax_t>(best.armed.file_bytes),
                  static_cast<std::uintmax_t>(best.armed.anonymous.value()),
                  static_cast<std::uintmax_t>(best.armed.anonymous_bytes));
    std::fflush(stdout);
  }
  return status;
}
