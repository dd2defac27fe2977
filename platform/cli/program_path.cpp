#include "cli/program_path.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/input_error.hpp"

namespace brenk {

namespace fs = std::filesystem;

namespace {

std::string checked_regular(const std::string& name, const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) throw InputError(name + ": no such file");
  if (!fs::is_regular_file(st)) throw InputError(name + ": not a regular file");
  return path.string();
}

// The process that traces `pid` already, or 0.
int tracer_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10);
  return 0;
}

// A program to start must be one the system would run.
std::string checked_program(const std::string& name, const fs::path& path) {
  std::string checked = checked_regular(name, path);
  if (::access(checked.c_str(), X_OK) != 0)
    throw InputError(name + ": cannot be executed: " + std::strerror(errno));
  return checked;
}

}  // namespace

std::string resolve_program(const std::string& name) {
  if (name.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= dirs.size()) {
      std::size_t to = dirs.find(':', from);
      if (to == std::string::npos) to = dirs.size();
      fs::path candidate = fs::path(dirs.substr(from, to - from)) / name;
      std::error_code ec;
      if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec))
        return fs::absolute(candidate).string();
      from = to + 1;
    }
    throw InputError(name + ": no such program in PATH");
  }
  // /proc/PID/exe is a link to the program file; other paths stay as given,
  // since a program may look at the name it was started by.
  if (name.rfind("/proc/", 0) == 0) {
    std::error_code ec;
    fs::path real = fs::read_symlink(name, ec);
    if (!ec) return checked_program(name, real);
  }
  return checked_program(name, fs::absolute(name).lexically_normal());
}

std::string attach_target_program(int pid) {
  const std::string what = "cannot attach to process " + std::to_string(pid) + ": ";
  if (::kill(pid, 0) != 0 && errno == ESRCH)
    throw InputError("brenk-host: " + what + "no such process");
  if (int tracer = tracer_of(pid); tracer != 0)
    throw std::runtime_error(what + "not permitted: process " + std::to_string(tracer) +
                             " traces it already");
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  fs::path program = fs::read_symlink(exe, ec);
  if (ec)
    throw std::runtime_error(what + "not permitted to read its program (" + exe +
                             "): " + ec.message());
  // A program file replaced or deleted since it started shows " (deleted)".
  return checked_regular(program.string(), program);
}

}  // namespace brenk
