/*
 * Finds a shared library's file by asking the program's own dynamic linker before guessing at
 * folders. find_module_file takes a name with a slash as a path; for others it runs the linker,
 * whose path program_interpreter reads from the program's ELF headers, and searches the printed
 * list. Only if that gives nothing does it try LD_LIBRARY_PATH and then the fixed system folders.
 */
#include "modules/module_file.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "common/unique_fd.hpp"

extern char** environ;

namespace brenk {

namespace {

// The error_code overload does not throw, so a missing or unreachable path simply counts as no
// file.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// What `argv` prints on standard output (standard error dropped), or "" when
// it cannot be run.
std::string output_of(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes as its
  // standard output stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  // posix_spawn does not search PATH, so the first element of `argv` must be a path.
  const int failed = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the loop below would never see the
  // end of the output.
  write_end = UniqueFd();
  if (failed != 0) return "";
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  // Reaps the child so that no zombie is left. Its exit status is not used: text printed by a
  // program that then failed is still returned.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

// The libraries the dynamic linker maps for `program`: its "name => path"
// lines of --list.
std::optional<std::string> listed_library(const std::string& name, const std::string& program) {
  const std::string interpreter = program_interpreter(program);
  if (interpreter.empty()) return std::nullopt;
  std::istringstream lines(output_of({interpreter, "--list", program}));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    const std::string soname =
        line.substr(line.find_first_not_of(" \t"), arrow - line.find_first_not_of(" \t"));
    // From "libm.so.6 => /lib/libm.so.6 (...)" the soname is the part before the arrow; the path
    // starts 4 characters after it, the length of " => ", and ends before " (".
    std::string path = line.substr(arrow + 4);
    path = path.substr(0, path.find(" ("));
    if (!is_file(path)) continue;
    if (soname == name || std::filesystem::path(path).filename() == name) return path;
  }
  return std::nullopt;
}

}  // namespace

std::string program_interpreter(const std::string& program) {
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd.get(), ELF_C_READ_MMAP, nullptr);
  if (!elf) return "";
  std::string interpreter;
  std::size_t count = 0;
  if (elf_kind(elf) == ELF_K_ELF && elf_getphdrnum(elf, &count) == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Phdr phdr;
      if (!gelf_getphdr(elf, static_cast<int>(i), &phdr) || phdr.p_type != PT_INTERP) continue;
      std::size_t size = 0;
      const char* image = elf_rawfile(elf, &size);
      // Compares by subtraction so that a huge offset plus size cannot overflow: in a file of 1000
      // bytes, a segment at 900 may hold at most 100.
      if (image && phdr.p_offset < size && phdr.p_filesz <= size - phdr.p_offset) {
        interpreter.assign(image + phdr.p_offset, phdr.p_filesz);
        interpreter = interpreter.c_str();  // up to its terminating zero
      }
      break;
    }
  }
  // The text was copied out of the mapped image, so it outlives the ELF handle. The descriptor
  // closes after this, when `fd` goes out of scope.
  elf_end(elf);
  return interpreter;
}

std::optional<std::string> find_module_file(const std::string& name, const std::string& program) {
  if (name.find('/') != std::string::npos) {
    if (is_file(name)) return name;
    return std::nullopt;
  }
  if (std::optional<std::string> listed = listed_library(name, program)) return listed;
  std::vector<std::string> folders;
  if (const char* paths = std::getenv("LD_LIBRARY_PATH")) {
    std::istringstream list(paths);
    for (std::string folder; std::getline(list, folder, ':');) {
      if (!folder.empty()) folders.push_back(folder);
    }
  }
  for (const char* folder :
       {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib/i386-linux-gnu",
        "/usr/lib/i386-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib", "/usr/local/lib"}) {
    folders.push_back(folder);
  }
  // The first hit wins, so LD_LIBRARY_PATH's folders go before the system's. Word size is not
  // looked at here; load_program_modules rejects a module that does not match the program.
  for (const std::string& folder : folders) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (is_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace brenk
