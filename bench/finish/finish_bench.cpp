// The finish step of a large run, against the cost of writing its report.
//
// A synthetic database of 10,000 functions with 10 blocks each (100,000 block
// starts), a hit log of 1,000,000 hits over those blocks and the default
// template. BM_FinishProfiling times finish_profiling() on it: block and
// function tables, analysis, ranking, the report, breakpoint removal and the
// unhooking. BM_PlainWrite times one write of a prepared buffer of the
// report's size to a new file in the same folder, plus the close;
// BM_PlainReplace writes it as the finish step puts its report in place
// after the first run: into a new file renamed over the one written before
// (whose pages the system then frees). At the end the program prints the
// median wall-clock and CPU time of each, their ratio ("ratio: N.NN×", and
// "ratio against it" for the write that replaces its file), the first plain
// write on its own (it cannot reuse the pages of a file just deleted, as the
// finish step's write cannot either),
// the peak memory growth of the finish step per hit and the hit log's own
// memory per hit.
//
// Extra flags, before the benchmark library's own:
//   --functions=N  functions in the database (10 blocks each; default 10000)
//   --hits=N       hits in the log (default 1000000)
//   --rounds=N     timed iterations of the finish step (default 3)
//   --write-rounds=N  timed iterations of the plain write (default 5)
//   --template=PATH   use this template instead of the default one
//   --keep-dir     leave the temporary host directory in place and print it
//   --stages       only run the finish step's parts one by one, in its order,
//                  and print the time and page faults of each (a normal run
//                  prints them too, after the benchmarks)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/event_analysis.hpp"
#include "analysis/hit_log.hpp"
#include "analysis/ranked_list.hpp"
#include "analysis/stats_table.hpp"
#include "codemodel/block_walker.hpp"
#include "host/host.hpp"
#include "plugin/debugger_handler.hpp"
#include "plugin/finish.hpp"
#include "plugin/plugin.hpp"
#include "report/report.hpp"
#include "report/whole_file.hpp"
#include "test_kernel.hpp"

namespace {

namespace fs = std::filesystem;
using brenk::HitEvent;
using brenk::HitLog;
using brenk::HitTime;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlocksPerFunction = 10;
constexpr std::uint32_t kHeadSize = 4;
constexpr ea_t kFirstFunction = 0x400000;
constexpr ea_t kFunctionStride = 0x40;             // 40 bytes of code, then a gap
constexpr std::int64_t kFirstSecond = 1797329702;  // 2026-12-15 10:15:02 UTC

struct Settings {
  std::uint32_t functions = 10'000;
  std::uint32_t hits = 1'000'000;
  std::int64_t rounds = 3;
  std::int64_t write_rounds = 5;
  std::string template_path = BRENK_DEFAULT_TEMPLATE;
  bool keep_dir = false;
  bool stages = false;
};
Settings g_settings;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "finish_bench: %s\n", what.c_str());
  std::exit(1);
}

// --- memory figures from /proc/self/status ------------------------------------

// A "VmXXX:  N kB" line of /proc/self/status, in bytes; 0 when absent.
std::uint64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

std::uint64_t resident_bytes() { return status_bytes("VmRSS"); }
std::uint64_t peak_resident_bytes() { return status_bytes("VmHWM"); }

// Sets the peak resident size back to the current one; false when the
// kernel does not allow it.
bool reset_peak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// Hands the allocator's free memory back, so that a resident-size growth is
// the memory a step really takes, not a reuse of what an earlier one freed.
void release_free_memory() { malloc_trim(0); }

std::uint64_t heap_in_use() { return mallinfo2().uordblks; }

// User and system time of this process so far. On a shared machine the
// wall-clock time of a step also holds the time others took the CPU from it.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The wall-clock and CPU seconds of one timed step.
struct Timing {
  double wall;
  double cpu;
};

// --- the synthetic program ---------------------------------------------------

ea_t function_start(std::uint32_t f) { return kFirstFunction + f * kFunctionStride; }

// Each function is 10 code heads of 4 bytes. Every head refers to the next one
// and back to the function's entry, so every head begins a block.
brenk::Database make_database(std::uint32_t functions) {
  brenk::Database db;
  db.root_filename = "synthetic";
  db.input_file_path = "/bench/synthetic";
  for (std::uint32_t f = 0; f < functions; ++f) {
    const ea_t start = function_start(f);
    for (std::uint32_t k = 0; k < kBlocksPerFunction; ++k)
      db.add_head(start + k * kHeadSize, kHeadSize, true);
    db.add_function(start, start + kBlocksPerFunction * kHeadSize, "function_" + std::to_string(f));
    for (std::uint32_t k = 0; k < kBlocksPerFunction; ++k) {
      const ea_t head = start + k * kHeadSize;
      if (k + 1 < kBlocksPerFunction) db.add_cref(head, head + kHeadSize);
      db.add_cref(head, start);
    }
  }
  return db;
}

// A fixed-seed walk over the blocks: mostly on to the next block of the same
// function, sometimes back to the entry, often to a block anywhere. The clock
// advances 0 to 3 ms per hit.
HitLog* make_log(const std::vector<ea_t>& blocks, std::uint32_t hits) {
  auto log = std::make_unique<HitLog>();
  std::mt19937_64 random(0x6272656e6bULL);
  std::int64_t second = kFirstSecond;
  std::uint32_t millis = 5;
  std::size_t current = 0;
  for (std::uint32_t i = 0; i < hits; ++i) {
    const std::uint64_t r = random();
    const unsigned choice = static_cast<unsigned>(r % 10);
    if (choice < 5 && current % kBlocksPerFunction != kBlocksPerFunction - 1)
      ++current;
    else if (choice < 6)
      current -= current % kBlocksPerFunction;
    else
      current = static_cast<std::size_t>((r >> 8) % blocks.size());
    log->push_back(
        HitEvent{blocks[current], HitTime{second, static_cast<std::uint16_t>(millis), 0, 0}});
    millis += static_cast<std::uint32_t>((r >> 40) % 4);
    if (millis >= 1000) {
      millis -= 1000;
      ++second;
    }
  }
  return log.release();
}

// --- the host directory, the kernel and the figures of the run ----------------

struct Bench {
  fs::path idadir;
  fs::path folder;  // <idadir>/plugins/brenk
  std::unique_ptr<brenk::testing::TestKernel> host;
  std::vector<ea_t> blocks;  // every block start, ascending

  std::uint64_t report_bytes = 0;
  std::vector<Timing> finish_times;
  std::vector<Timing> write_times;
  std::vector<Timing> replace_times;
  std::vector<std::uint64_t> finish_peak_growth;  // bytes
  bool peak_reset_works = false;
  double log_heap_per_hit = 0;  // bytes
  double log_rss_per_hit = 0;   // bytes

  Bench() {
    char pattern[] = "/tmp/brenk-finish-bench-XXXXXX";
    if (!mkdtemp(pattern)) fail("cannot make a temporary directory");
    idadir = pattern;
    folder = idadir / "plugins" / "brenk";
    fs::create_directories(folder);
    fs::copy_file(g_settings.template_path, folder / "template.htm");

    host = std::make_unique<brenk::testing::TestKernel>(make_database(g_settings.functions));
    // The host traces requests only when asked to; this run does not.
    host->kernel().set_trace(nullptr);
    host->kernel().set_idadir(idadir.string());

    const std::size_t expected = std::size_t{g_settings.functions} * kBlocksPerFunction;
    blocks.reserve(expected);
    brenk::for_each_block_start(0, BADADDR, [this](const ea_t& a) { blocks.push_back(a); });
    if (blocks.size() != expected)
      fail("the walker found " + std::to_string(blocks.size()) + " block starts, not " +
           std::to_string(expected));

    measure_log_memory();
  }

  ~Bench() {
    host.reset();
    if (g_settings.keep_dir)
      std::printf("host directory kept: %s\n", idadir.c_str());
    else
      fs::remove_all(idadir);
  }

  void measure_log_memory() {
    release_free_memory();
    const std::uint64_t heap_before = heap_in_use();
    const std::uint64_t rss_before = resident_bytes();
    HitLog* log = make_log(blocks, g_settings.hits);
    const std::uint64_t heap_after = heap_in_use();
    const std::uint64_t rss_after = resident_bytes();
    delete log;
    log_heap_per_hit = static_cast<double>(heap_after - heap_before) / g_settings.hits;
    log_rss_per_hit = static_cast<double>(rss_after - rss_before) / g_settings.hits;
  }

  // Places the breakpoints through the plug-in, as its command does, and
  // hooks a new log as the run's hook would hold it.
  HitLog* prepare_run() {
    host->kernel().plugin_call([] { brenk::set_block_breakpoints(); });
    if (host->kernel().breakpoints().size() != blocks.size())
      fail("the plug-in set " + std::to_string(host->kernel().breakpoints().size()) +
           " breakpoints, not " + std::to_string(blocks.size()));
    HitLog* log = make_log(blocks, g_settings.hits);
    if (!host->kernel().hook(HT_DBG, brenk::on_debugger_notification, log))
      fail("the hook was refused");
    host->clear();
    return log;
  }

  // One timed finish step; records its memory figure.
  Timing run_finish() {
    HitLog* log = prepare_run();
    release_free_memory();
    const std::uint64_t rss_before = resident_bytes();
    peak_reset_works = reset_peak();
    const std::uint64_t max_rss_before = peak_resident_bytes();

    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    host->kernel().plugin_call([log] { brenk::finish_profiling(log); });
    const auto stop = Clock::now();
    const double cpu = cpu_seconds() - cpu_start;

    const std::uint64_t peak = peak_resident_bytes();
    finish_peak_growth.push_back(peak - (peak_reset_works ? rss_before : max_rss_before));

    if (!host->kernel().breakpoints().empty()) fail("breakpoints left after the finish step");
    if (host->kernel().hook_count() != 0) fail("hook left after the finish step");
    std::error_code ec;
    report_bytes = fs::file_size(folder / "results.html", ec);
    if (ec) fail("no results.html: " + host->messages());
    return {std::chrono::duration<double>(stop - start).count(), cpu};
  }

  // One timed write of `text` to a new file beside the report, plus the close.
  // The file is new each time, as the report's temporary file is. With
  // `replace`, the file is then renamed over the one the call before wrote,
  // as the report replaces the report of the run before.
  Timing run_plain_write(const std::string& text, bool replace = false) {
    const std::string kept = (folder / "plain_replaced.bin").string();
    const std::string path = (folder / "plain_write.bin").string();
    ::unlink(path.c_str());
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("cannot open " + path);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) fail("cannot write " + path);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) fail("cannot close " + path);
    if (replace && ::rename(path.c_str(), kept.c_str()) != 0) fail("cannot rename " + path);
    const auto stop = Clock::now();
    return {std::chrono::duration<double>(stop - start).count(), cpu_seconds() - cpu_start};
  }
};

Bench* g_bench = nullptr;

Bench& bench() {
  static Bench instance;
  g_bench = &instance;
  return instance;
}

void BM_FinishProfiling(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    const Timing t = b.run_finish();
    state.SetIterationTime(t.wall);
    b.finish_times.push_back(t);
  }
  state.counters["hits"] = g_settings.hits;
  state.counters["report_MB"] = static_cast<double>(b.report_bytes) / 1e6;
  state.counters["peak_B_per_hit"] =
      static_cast<double>(b.finish_peak_growth.back()) / g_settings.hits;
}

void BM_PlainWrite(benchmark::State& state) {
  Bench& b = bench();
  if (b.report_bytes == 0) b.run_finish();  // the size of the report to match
  std::string text;
  {
    std::ifstream in(b.folder / "results.html", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (auto _ : state) {
    const Timing t = b.run_plain_write(text);
    state.SetIterationTime(t.wall);
    b.write_times.push_back(t);
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_PlainReplace(benchmark::State& state) {
  Bench& b = bench();
  if (b.report_bytes == 0) b.run_finish();
  std::string text;
  {
    std::ifstream in(b.folder / "results.html", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  b.run_plain_write(text, true);  // the file that the first timed write replaces
  for (auto _ : state) {
    const Timing t = b.run_plain_write(text, true);
    state.SetIterationTime(t.wall);
    b.replace_times.push_back(t);
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<double> walls(const std::vector<Timing>& v) {
  std::vector<double> out;
  for (const Timing& t : v) out.push_back(t.wall);
  return out;
}

std::vector<double> cpus(const std::vector<Timing>& v) {
  std::vector<double> out;
  for (const Timing& t : v) out.push_back(t.cpu);
  return out;
}

std::string list_ms(const std::vector<double>& v) {
  std::string out;
  char buf[32];
  for (double s : v) {
    std::snprintf(buf, sizeof buf, "%s%.1f", out.empty() ? "" : ", ", s * 1e3);
    out += buf;
  }
  return out;
}

void print_timing(const char* what, const std::vector<Timing>& v) {
  std::printf("%s: median %.1f ms wall (runs: %s), %.1f ms CPU (runs: %s)\n", what,
              median(walls(v)) * 1e3, list_ms(walls(v)).c_str(), median(cpus(v)) * 1e3,
              list_ms(cpus(v)).c_str());
}

void print_summary(const Bench& b) {
  std::printf("\n--- finish step, %u functions x %u blocks, %u hits ---\n", g_settings.functions,
              kBlocksPerFunction, g_settings.hits);
  if (!b.finish_times.empty()) print_timing("finish_profiling", b.finish_times);
  if (!b.write_times.empty()) {
    const std::string what =
        "plain write of " + std::to_string(b.report_bytes) + " bytes (results.html's size)";
    print_timing(what.c_str(), b.write_times);
  }
  if (!b.finish_times.empty() && !b.write_times.empty()) {
    std::printf("ratio: %.2f\u00d7\n",
                median(walls(b.finish_times)) / median(walls(b.write_times)));
    std::printf("CPU-time ratio: %.2f\u00d7\n",
                median(cpus(b.finish_times)) / median(cpus(b.write_times)));
    // The first write follows the finish step and finds no freshly freed
    // pages to reuse, as the step's own write does not; later ones reuse the
    // pages of the file deleted before them.
    std::printf("first plain write: %.1f ms wall; finish against it: %.2f\u00d7\n",
                b.write_times.front().wall * 1e3,
                median(walls(b.finish_times)) / b.write_times.front().wall);
  }
  if (!b.replace_times.empty()) {
    print_timing("plain write renamed over the one before (as the report replaces its own)",
                 b.replace_times);
    if (!b.finish_times.empty()) {
      std::printf("ratio against it: %.2f\u00d7\n",
                  median(walls(b.finish_times)) / median(walls(b.replace_times)));
    }
  }
  if (!b.finish_peak_growth.empty()) {
    std::vector<double> per_hit;
    for (std::uint64_t g : b.finish_peak_growth)
      per_hit.push_back(static_cast<double>(g) / g_settings.hits);
    std::printf("finish step peak memory: %.1f bytes per hit (%s growth, median %.1f MB)\n",
                median(per_hit),
                b.peak_reset_works ? "VmHWM after clear_refs" : "VmHWM growth, peak not resettable",
                median(per_hit) * g_settings.hits / 1e6);
  }
  std::printf("hit log memory: %.1f bytes per hit in the heap, %.1f bytes per hit resident\n",
              b.log_heap_per_hit, b.log_rss_per_hit);
  if (!b.finish_peak_growth.empty()) {
    // The goal: the step takes no more than the report's size and the log's
    // on top of the log it is handed.
    const double peak = static_cast<double>(*std::max_element(b.finish_peak_growth.begin(),
                                                              b.finish_peak_growth.end()));
    const double log_bytes = b.log_rss_per_hit * g_settings.hits;
    const double bound = static_cast<double>(b.report_bytes) + log_bytes;
    std::printf(
        "finish step peak memory (largest round): %.1f MB against report + log %.1f MB "
        "(%.1f + %.1f): %.2f of it\n",
        peak / 1e6, bound / 1e6, static_cast<double>(b.report_bytes) / 1e6, log_bytes / 1e6,
        peak / bound);
  }
}

// The finish step taken apart: the same calls in the same order as
// finish_profiling() makes them, each timed on its own.
void run_stages() {
  HitLog* log = bench().prepare_run();
  // Wall-clock, user and system time of each part, and the page faults it took.
  struct Mark {
    Clock::time_point wall;
    rusage usage;
  };
  auto mark = [] {
    Mark m{Clock::now(), {}};
    getrusage(RUSAGE_SELF, &m.usage);
    return m;
  };
  auto ms = [](const timeval& from, const timeval& to) {
    return (to.tv_sec - from.tv_sec) * 1e3 + (to.tv_usec - from.tv_usec) / 1e3;
  };
  struct Lap {
    double wall, user, sys;
    long faults;
  };
  auto between = [&ms](const Mark& from, const Mark& to) {
    return Lap{std::chrono::duration<double>(to.wall - from.wall).count() * 1e3,
               ms(from.usage.ru_utime, to.usage.ru_utime),
               ms(from.usage.ru_stime, to.usage.ru_stime),
               to.usage.ru_minflt - from.usage.ru_minflt};
  };
  auto print = [](const char* what, const Lap& l) {
    std::printf("%-28s %9.1f ms  user %8.1f  sys %8.1f  faults %8ld\n", what, l.wall, l.user, l.sys,
                l.faults);
  };
  std::printf("%-28s %9s     %13s  %12s  %15s\n", "part", "wall", "user ms", "sys ms",
              "minor faults");
  Lap total{0, 0, 0, 0};
  Mark last = mark();
  // A part of the finish step, counted in the total.
  auto lap = [&](const char* what) {
    const Mark now = mark();
    const Lap l = between(last, now);
    print(what, l);
    total =
        Lap{total.wall + l.wall, total.user + l.user, total.sys + l.sys, total.faults + l.faults};
    last = now;
  };
  {
    brenk::BlockTable blocks = brenk::build_block_table();
    lap("block table");
    brenk::FunctionTable functions = brenk::build_function_table();
    lap("function table");
    const std::vector<ea_t> hit_addresses = brenk::analyze_events(*log, blocks, functions);
    lap("analysis");
    brenk::RankedList block_list = brenk::make_ranked_list(blocks);
    brenk::RankedList function_list = brenk::make_ranked_list(functions);
    lap("ranked lists");
    // generate_report, in its parts.
    brenk::host::msg("Generating the output file...\n");
    std::string template_text;
    if (!brenk::read_whole_file(brenk::plugin_folder() + "/template.htm", template_text))
      fail("cannot read the template");
    lap("report: template read");
    const brenk::FilledReport report =
        brenk::fill_report(std::move(template_text), *log, block_list, function_list);
    lap("report: placeholders, rankings");
    std::error_code error;
    if (!brenk::write_report(brenk::plugin_folder() + "/results.html", report, *log,
                             hit_addresses, error))
      fail("cannot write the report: " + error.message());
    lap("report: rows made and written");
  }
  lap("tables freed");
  log->clear();
  lap("log freed");
  brenk::for_each_block_start(0, BADADDR, brenk::delete_block_breakpoint);
  lap("breakpoints removed");
  brenk::host::end_of_requests();
  brenk::host::unhook_debugger(brenk::on_debugger_notification, log);
  delete log;
  lap("unhooked");
  print("total of the step", total);
}

// Takes this program's own flags out of argv.
void parse_own_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto number = [&](std::string_view prefix) {
      return std::strtoll(std::string(arg.substr(prefix.size())).c_str(), nullptr, 10);
    };
    if (arg.starts_with("--functions="))
      g_settings.functions = static_cast<std::uint32_t>(number("--functions="));
    else if (arg.starts_with("--hits="))
      g_settings.hits = static_cast<std::uint32_t>(number("--hits="));
    else if (arg.starts_with("--rounds="))
      g_settings.rounds = number("--rounds=");
    else if (arg.starts_with("--write-rounds="))
      g_settings.write_rounds = number("--write-rounds=");
    else if (arg.starts_with("--template="))
      g_settings.template_path = std::string(arg.substr(std::strlen("--template=")));
    else if (arg == "--keep-dir")
      g_settings.keep_dir = true;
    else if (arg == "--stages")
      g_settings.stages = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  if (g_settings.functions == 0 || g_settings.hits == 0 || g_settings.rounds < 1 ||
      g_settings.write_rounds < 1)
    fail("--functions, --hits, --rounds and --write-rounds must be positive");
}

}  // namespace

int main(int argc, char** argv) {
  parse_own_flags(argc, argv);
  if (g_settings.stages) {
    run_stages();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The finish step first: the plain write matches the size of its report.
  benchmark::RegisterBenchmark("BM_FinishProfiling", BM_FinishProfiling)
      ->UseManualTime()
      ->Iterations(g_settings.rounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_PlainWrite", BM_PlainWrite)
      ->UseManualTime()
      ->Iterations(g_settings.write_rounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_PlainReplace", BM_PlainReplace)
      ->UseManualTime()
      ->Iterations(g_settings.write_rounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  if (g_bench) {
    print_summary(*g_bench);
    std::printf("\n--- the finish step's parts, one more run ---\n");
    run_stages();
  }
  benchmark::Shutdown();
  return 0;
}
