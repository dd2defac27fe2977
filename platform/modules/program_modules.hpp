// The database of a program together with the shared libraries the user
// names: each module loaded as its own ELF database, then placed in one 32-bit
// address space, the executable at its own addresses and each library after
// the one before, at the next multiple of 16 MB.
#pragma once

#include <string>
#include <vector>

#include "kernel/database.hpp"
#include "modules/module_placement.hpp"

namespace brenk {

struct ProgramModules {
  Database db;
  // Ascending database ranges; the executable first when it is named.
  std::vector<ModulePlacement> modules;
  bool pie = false;  // of the executable
  ea_t entry = 0;    // the executable's link-time entry point
  // The link-time address of the dynamic linker's debug hook (_dl_debug_state),
  // which it calls after each change to the list of loaded objects; 0 when the
  // program has no dynamic linker or it has no such hook.
  std::uint64_t loader_hook = 0;
  // Where code the database does not hold may jump, in every module
  // (ascending database addresses; see find_stray_branch_targets).
  std::vector<ea_t> stray_targets;
};

// The spacing of the libraries in the database.
inline constexpr std::uint64_t kModuleAlignment = 0x1000000;

// Loads `program` and the modules `names` ("main" for the executable, a
// library's soname, base name or path). Throws InputError naming a module
// that cannot be found or read, or when they do not fit 32-bit addresses.
ProgramModules load_program_modules(const std::string& program,
                                    const std::vector<std::string>& names);

}  // namespace brenk
