// The modules a run with --module profiles: what the debugger needs of the
// libraries among them, and the lines that tell the user where each lies in
// the report and which never loaded.
#pragma once

#include <string>
#include <vector>

#include "modules/module_placement.hpp"
#include "ptrace/module_map.hpp"

namespace brenk {

class ProfiledModules {
 public:
  explicit ProfiledModules(std::vector<ModulePlacement> modules);

  // The libraries, in the order the debugger numbers them.
  std::vector<TracedModule> libraries() const;
  // One line per module: where its addresses lie in the report.
  std::vector<std::string> placement_lines() const;

  void mark_mapped(std::size_t library) { mapped_[library] = true; }
  // One line per library the program never mapped.
  std::vector<std::string> never_loaded_lines(const std::string& program) const;

 private:
  std::vector<ModulePlacement> libraries_;
  std::vector<ModulePlacement> main_;  // the executable, when named
  std::vector<bool> mapped_;
};

}  // namespace brenk
