#include "cli/huge_page_heap.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brenk {

namespace {

constexpr const char* tunables = "GLIBC_TUNABLES";
constexpr const char* tunable = "glibc.malloc.hugetlb=1";
// The user's GLIBC_TUNABLES across the restart: "=" and its value, or "-"
// when it was not set.
constexpr const char* saved_tunables = "BRENK_HOST_SAVED_TUNABLES";

void restore(const std::string& saved) {
  if (saved == "-") {
    ::unsetenv(tunables);
  } else {
    ::setenv(tunables, saved.c_str() + 1, 1);
  }
  ::unsetenv(saved_tunables);
}

bool huge_pages_off() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return !std::getline(in, modes) || modes.find("[never]") != std::string::npos;
}

}  // namespace

void restart_with_huge_page_heap(char** argv) {
  if (const char* saved = std::getenv(saved_tunables)) {
    restore(saved);
    return;
  }
  const char* user = std::getenv(tunables);
  const std::string value = user ? user : "";
  if (value.find("glibc.malloc.hugetlb") != std::string::npos || huge_pages_off()) return;
  const std::string saved = user ? "=" + value : "-";
  ::setenv(saved_tunables, saved.c_str(), 1);
  ::setenv(tunables, value.empty() ? tunable : (value + ":" + tunable).c_str(), 1);
  // The file itself rather than /proc/self/exe, so that the process keeps its
  // name (ps, top, pkill).
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) ::execv(self.c_str(), argv);
  restore(saved);
}

}  // namespace brenk
