#include "ptrace/decision_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brenk {

DecisionLog DecisionLog::from_environment() {
  const char* value = std::getenv("BRENK_DEBUG");
  return DecisionLog(value != nullptr && std::strcmp(value, "1") == 0);
}

void DecisionLog::write_line(pid_t tid, const char* format, ...) const {
  char line[512];
  int used = std::snprintf(line, sizeof line, "brenk-debug: tid %d ", static_cast<int>(tid));
  va_list args;
  va_start(args, format);
  int more = std::vsnprintf(line + used, sizeof line - used, format, args);
  va_end(args);
  std::size_t length =
      std::min(sizeof line - 2, static_cast<std::size_t>(used + std::max(more, 0)));
  line[length++] = '\n';
  // One write a line, so that it does not mix with the program's own output.
  [[maybe_unused]] ssize_t written = ::write(fd_, line, length);
}

}  // namespace brenk
