/*
 * Splits the named modules into the executable and the libraries, and turns them into debugger
 * input and lines for the user. A library's index in the list given to the debugger is also its
 * index in the mapped flags. The order must therefore stay as the constructor made it.
 */
#include "cli/profiled_modules.hpp"

#include "common/hex.hpp"

namespace brenk {

ProfiledModules::ProfiledModules(std::vector<ModulePlacement> modules) {
  for (ModulePlacement& m : modules) (m.main ? main_ : libraries_).push_back(std::move(m));
  mapped_.assign(libraries_.size(), false);
}

std::vector<TracedModule> ProfiledModules::libraries() const {
  std::vector<TracedModule> traced;
  for (const ModulePlacement& m : libraries_) {
    traced.push_back(TracedModule{m.file, m.start, m.end, m.slide, m.first_page});
  }
  return traced;
}

std::vector<std::string> ProfiledModules::placement_lines() const {
  std::vector<std::string> lines;
  for (const ModulePlacement& m : main_) {
    lines.push_back("the program " + m.file + " keeps its own addresses in the report (" +
                    hex(m.start) + "-" + hex(m.end) + ")");
  }
  for (const ModulePlacement& m : libraries_) {
    // With a slide of 0x7000, the report's address 0x8234 is 0x1234 in the file.
    lines.push_back(m.name + " (" + m.file + ") lies at " + hex(m.start) + "-" + hex(m.end) +
                    " in the report: an address there minus " + hex(m.slide) +
                    " is its address in the file");
  }
  return lines;
}

// A library counts as never loaded until mark_mapped has had its index, so the answer is final
// only once the run is over.
std::vector<std::string> ProfiledModules::never_loaded_lines(const std::string& program) const {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < libraries_.size(); ++i) {
    if (!mapped_[i]) lines.push_back(program + " never loaded " + libraries_[i].name);
  }
  return lines;
}

}  // namespace brenk
