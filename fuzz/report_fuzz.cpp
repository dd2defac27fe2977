// The report over arbitrary templates: a small profiled program, whose names,
// input path and hits come from the input's last bytes, fills every
// placeholder of a template made of the rest. The report must be written, and
// a template without a '%' must come back as it was, up to its first zero byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "plugin/finish.hpp"
#include "report/whole_file.hpp"
#include "test_kernel.hpp"

namespace {

namespace fs = std::filesystem;

// Names and paths that the report must escape or leave alone.
const char* const kTexts[] = {
    "alpha",
    "<b class=\"x\">&amp;'</b>",
    "%FILENAME%",
    "%ALL_EVENTS%%BLOCKS_BY_TIME%",
    "",
    "caf\xC3\xA9 \xE2\x82\xAC",
    "\xFF\xFE\x80",
    "tab\there\r\nline",
    "C:\\a\\b.exe",
    "operator<<(std::ostream&, int)",
};

std::string pick_text(FuzzedDataProvider& in) { return in.PickValueInArray(kTexts); }

// The host directory; the plug-in folder is its plugins/brenk.
const fs::path& host_dir() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/brenk-report-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    fs::create_directories(fs::path(pattern) / "plugins" / "brenk");
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brenk;
  FuzzedDataProvider in(data, size);

  // Functions of two blocks each at 0x1000, 0x1100, ..., and a block outside any.
  Database db;
  std::vector<ea_t> blocks = {0x9000};
  const unsigned functions = in.ConsumeIntegralInRange(0u, 4u);
  for (unsigned i = 0; i < functions; ++i) {
    const ea_t start = 0x1000 + 0x100 * i;
    db.add_function(start, start + 0x100, pick_text(in));
    for (ea_t block : {start, start + 0x40}) {
      db.add_head(block, 4, true);
      blocks.push_back(block);
    }
  }
  db.add_head(0x9000, 4, true);
  db.input_file_path = pick_text(in);
  testing::TestKernel kernel(std::move(db));
  kernel.kernel().set_idadir(host_dir().string());
  for (ea_t block : blocks) kernel.kernel().add_breakpoint(block);

  // Hits in arrival order; the wall clock may step back between two of them.
  HitLog log;
  std::int64_t millis = 1700000000000;
  const unsigned hits = in.ConsumeIntegralInRange(0u, 64u);
  for (unsigned i = 0; i < hits && in.remaining_bytes() > 0; ++i) {
    millis += in.ConsumeIntegralInRange(-2000, 90000);
    const ea_t address = in.PickValueInArray<ea_t>(
        {0x1000, 0x1040, 0x1100, 0x1140, 0x1200, 0x1240, 0x1300, 0x1340, 0x9000, 0x5555});
    log.push_back({address, {millis / 1000, static_cast<std::uint16_t>(millis % 1000), 0, 0}});
  }

  const std::string text = in.ConsumeRemainingBytesAsString();
  const fs::path folder = host_dir() / "plugins" / "brenk";
  const std::string report_path = (folder / "results.html").string();
  std::remove(report_path.c_str());
  if (!write_whole_file((folder / "template.htm").string(), text)) std::abort();

  analyze_and_report(log);

  std::string report;
  if (!read_whole_file(report_path, report)) {
    std::fprintf(stderr, "no report written; messages: %s\n", kernel.messages().c_str());
    std::abort();
  }
  if (text.find('%') == std::string::npos && report != text.substr(0, text.find('\0'))) {
    std::fprintf(stderr, "a template without placeholders changed\n");
    std::abort();
  }
  return 0;
}
