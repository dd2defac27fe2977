/*
 * Gives a run a private folder for its files and afterwards moves the finished report to the
 * user's path. The constructor checks the template and the output folder before it creates
 * anything, so bad paths fail before the run. publish then tries a plain rename and, across file
 * systems, copies to a hidden neighbour of the target and renames that, so the target is replaced
 * in one step either way. The destructor removes the private folder, so publish must come first.
 */
#include "cli/report_destination.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/unique_fd.hpp"

namespace brenk {

namespace fs = std::filesystem;

namespace {

std::string reason(int err) { return std::strerror(err); }

// The mode a new file gets from open(): 0666 less the umask.
mode_t new_file_mode() {
  // The umask can only be read by setting it, so it is replaced and put back at once. With 022 the
  // result is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Copies `from` to a new file beside `to` and renames it over `to`.
bool copy_then_rename(const fs::path& from, const fs::path& to, std::string& error) {
  // Beside the target, so that the final rename stays within one file system. For /a/r.html the
  // pattern is /a/.r.html.XXXXXX, and mkstemp fills in the last six characters in place.
  std::string temp = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
  UniqueFd reserved(::mkstemp(temp.data()));
  if (!reserved) {
    error = "cannot write " + to.string() + ": " + reason(errno);
    return false;
  }
  ::fchmod(reserved.get(), new_file_mode());
  // Closing the descriptor leaves the empty file, which holds the name until copy_file overwrites
  // it by path.
  reserved.reset();
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    error = "cannot write " + to.string() + ": " + ec.message();
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

ReportDestination::ReportDestination(fs::path template_path, fs::path output)
    : output_(fs::absolute(output)) {
  struct stat st {};
  if (::stat(template_path.c_str(), &st) != 0)
    throw std::runtime_error("cannot read the template " + template_path.string() + ": " +
                             reason(errno));
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error("cannot read the template " + template_path.string() +
                             ": not a regular file");
  if (::access(template_path.c_str(), R_OK) != 0)
    throw std::runtime_error("cannot read the template " + template_path.string() + ": " +
                             reason(errno));
  // output_ is absolute, so a bare name such as r.html has the current folder as its parent, not
  // an empty path.
  const fs::path folder = output_.parent_path();
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    throw std::runtime_error("cannot write the report " + output_.string() + ": " + reason(errno));
  std::error_code ec;
  if (fs::is_directory(output_, ec))
    throw std::runtime_error("cannot write the report " + output_.string() + ": it is a folder");

  std::string pattern = (fs::temp_directory_path() / "brenk-host-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a temporary folder in " +
                             fs::temp_directory_path().string() + ": " + reason(errno));
  home_ = pattern;
  const fs::path plugin_folder = home_ / "plugins" / "brenk";
  fs::create_directories(plugin_folder);
  // The target must be absolute: a relative one would be resolved from the plug-in folder holding
  // the link.
  fs::create_symlink(fs::absolute(template_path), plugin_folder / "template.htm");
}

ReportDestination::~ReportDestination() {
  std::error_code ec;
  // This deletes the link, not the template behind it. Errors go to ec, which is ignored.
  fs::remove_all(home_, ec);
}

std::vector<std::string> ReportDestination::scratch_files() const {
  const fs::path folder = home_ / "plugins" / "brenk";
  return {(folder / "results.html.part").string(), (folder / "results.html").string(),
          (folder / "template.htm").string()};
}

std::vector<std::string> ReportDestination::scratch_folders() const {
  return {(home_ / "plugins" / "brenk").string(), (home_ / "plugins").string(), home_.string()};
}

bool ReportDestination::publish(std::string& error) {
  // A second Ctrl-C ends the host at once: not in the middle of the move.
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  const bool moved = move_report(error);
  // Restoring the former mask, rather than unblocking both signals, keeps blocked whatever the
  // caller had blocked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return moved;
}

bool ReportDestination::move_report(std::string& error) {
  const fs::path written = home_ / "plugins" / "brenk" / "results.html";
  std::error_code ec;
  if (!fs::is_regular_file(written, ec)) {
    error = "no report was written";
    return false;
  }
  if (::rename(written.c_str(), output_.c_str()) == 0) return true;
  // EXDEV means the two paths are on different file systems; only then can copying help.
  if (errno != EXDEV) {
    error = "cannot write " + output_.string() + ": " + reason(errno);
    return false;
  }
  return copy_then_rename(written, output_, error);
}

}  // namespace brenk
