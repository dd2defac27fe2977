// Programs whose code may not run where they start: a shared library made
// executable (its entry is its ELF header), a program whose entry lies in a
// segment that may not be executed, and one whose text segment has no
// permissions; and one the kernel cannot load. Under the profiler each run
// ends, as it ends alone, and says why.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "profile_run.hpp"

namespace brenk::testing {
namespace {

// A copy of `file` at `path`, executable, changed by `patch`.
void patched_copy(const std::string& file, const std::string& path,
                  const std::function<void(std::string&)>& patch) {
  std::string bytes = read_file(file);
  patch(bytes);
  write_file(path, bytes);
  ::chmod(path.c_str(), 0755);
}

Elf64_Ehdr header_of(const std::string& bytes) {
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

// Calls `change` on each loadable segment's header, written back.
void for_each_load_segment(std::string& bytes, const std::function<void(Elf64_Phdr&)>& change) {
  const Elf64_Ehdr header = header_of(bytes);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    char* at = bytes.data() + header.e_phoff + i * sizeof segment;
    std::memcpy(&segment, at, sizeof segment);
    if (segment.p_type != PT_LOAD) continue;
    change(segment);
    std::memcpy(at, &segment, sizeof segment);
  }
}

std::optional<std::string> libz() {
  for (const char* path : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                           "/lib64/libz.so.1", "/usr/lib64/libz.so.1"})
    if (::access(path, R_OK) == 0) return path;
  return std::nullopt;
}

TEST(UnrunnableCode, EndsTheRunAsTheProgramEndsAlone) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: not installed, skipped
    std::function<void(std::string&)> patch;
    int status;           // brenk-host's, and the program's alone unless refused
    const char* message;  // on brenk-host's standard error
  };
  const Case cases[] = {
      {"a shared library made executable", libz(), [](std::string&) {}, 128 + SIGSEGV,
       "was killed by signal 11 (Segmentation fault)"},
      {"an entry in a segment that may not be executed", BRENK_HARD_STATIC,
       [](std::string& bytes) {
         // The entry moves to the start of the first segment without PF_X.
         std::optional<Elf64_Addr> entry;
         for_each_load_segment(bytes, [&](Elf64_Phdr& segment) {
           if (!(segment.p_flags & PF_X) && !entry) entry = segment.p_vaddr;
         });
         Elf64_Ehdr header = header_of(bytes);
         header.e_entry = *entry;
         std::memcpy(bytes.data(), &header, sizeof header);
       },
       128 + SIGSEGV, "was killed by signal 11 (Segmentation fault)"},
      {"a text segment without permissions", BRENK_HARD_STATIC,
       [](std::string& bytes) {
         for_each_load_segment(bytes, [](Elf64_Phdr& segment) {
           if (segment.p_flags & PF_X) segment.p_flags = 0;
         });
       },
       2, "has no code"},
  };
  for (const Case& c : cases) {
    if (!c.file) {
      std::printf("skipped: %s, none installed\n", c.what);
      continue;
    }
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string program = (dir.path() / "program").string();
    patched_copy(*c.file, program, c.patch);
    RunResult alone = run_program({program});
    EXPECT_EQ(alone.status, 128 + SIGSEGV);

    ProfileRun run = profile({program});
    EXPECT_EQ(run.host.status, c.status) << run.host.err;
    EXPECT_NE(run.host.err.find(c.message), std::string::npos) << run.host.err;
  }
}

TEST(UnrunnableCode, AProgramTheKernelCannotLoadIsNamedWithTheSignalThatEndedIt) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "brenk-host built with AddressSanitizer needs more address space than the limit";
#else
  // 1.5 GiB of data under a 1 GiB address-space limit: the kernel ends the
  // program in its exec, before the debugger sees it run.
  const std::string limited = "ulimit -v 1048576; exec \"$@\"";
  RunResult alone = run_program({"/bin/sh", "-c", limited, "sh", BRENK_HARD_BIG_DATA});
  ASSERT_EQ(alone.status, 128 + SIGSEGV);
  TempDir home;
  write_file(home.path() / "plugins" / "brenk" / "template.htm", "%BLOCKS_BY_HITS%");
  RunResult r = run_program({"/bin/sh", "-c", limited, "sh", BRENK_HOST, "--idadir",
                             home.path().string(), "--plugin", BRENK_PLUGIN, "-o",
                             (home.path() / "report.html").string(), BRENK_HARD_BIG_DATA});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("brenk-host: cannot start " + std::string(BRENK_HARD_BIG_DATA) +
                       ": it ended before it ran (killed by signal 11 (Segmentation fault))\n"),
            std::string::npos)
      << r.err;
#endif
}

}  // namespace
}  // namespace brenk::testing
