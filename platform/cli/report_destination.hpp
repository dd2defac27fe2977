// Where the report of a real-mode run goes. The plug-in reads its template and
// writes "results.html" in its own folder below the host directory; for a run
// the host hands it a private host directory of its own, whose plug-in folder
// holds a link to the chosen template, and when the run is over moves the
// report to the path the user chose, whole or not at all: an earlier report
// at that path stays as it was until the new one replaces it in one rename.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brenk {

class ReportDestination {
 public:
  // Checks that `template_path` is a readable regular file and that the folder
  // of `output` exists and is writable, then makes the private host directory.
  // Throws std::runtime_error naming the file and the reason otherwise.
  ReportDestination(std::filesystem::path template_path, std::filesystem::path output);
  // Removes the private host directory and everything left in it.
  ~ReportDestination();
  ReportDestination(const ReportDestination&) = delete;
  ReportDestination& operator=(const ReportDestination&) = delete;

  // The host directory to give the plug-in.
  std::string host_directory() const { return home_.string(); }
  const std::filesystem::path& output() const { return output_; }

  // What the plug-in may leave in the private host directory: its files, then
  // its folders, innermost first.
  std::vector<std::string> scratch_files() const;
  std::vector<std::string> scratch_folders() const;

  // Moves the report the plug-in wrote to the output path, with Ctrl-C and
  // SIGTERM held back meanwhile. False with
  // `error` set when it wrote none or the move failed; the output path is then
  // unchanged.
  bool publish(std::string& error);

 private:
  bool move_report(std::string& error);

  std::filesystem::path output_;
  std::filesystem::path home_;
};

}  // namespace brenk
