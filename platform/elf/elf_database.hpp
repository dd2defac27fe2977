// The ELF database source: an x86-64 or i386 executable on disk, turned into
// the database the host serves to the plug-in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "elf/function_layout.hpp"
#include "elf/function_start_options.hpp"
#include "kernel/database.hpp"

namespace brenk {

struct ElfProgram {
  // Heads, functions with names, code references; root_filename is the file's
  // base name, input_file_path its absolute path. Addresses are link-time.
  Database db;
  bool pie = false;  // an ET_DYN executable: loaded at a bias chosen at run time
  ea_t entry = 0;    // the link-time entry point (e_entry)
  int bits = 64;     // 64 for x86-64, 32 for i386
  // Each function's start, ascending, and the source that found it.
  std::vector<std::pair<ea_t, FunctionSource>> function_sources;
};

// Loads the executable at `path` (x86-64 or i386, PIE or not, with or without
// symbols). Functions come from the symbol table (.symtab, else .dynsym), the
// call-frame entries of .eh_frame, the PLT stubs (`name@plt`), symbols of
// size zero, the entry point (`_start` when nothing names it) and the
// functions the dynamic loader calls (`_init`, `_fini`, the init and fini
// arrays); then, in the code those leave unclaimed, from the targets of jumps
// and calls, code pointers stored by relocations, endbr instructions and the
// starts of the remaining gaps (see FunctionStartOptions: `options` switches
// them); names are demangled, and a function without one is called
// `sub_ADDRESS`. Section headers are not
// read by the system's loader: their addresses count only where the program
// headers agree. Each function is decoded by following its control flow from
// its start: every instruction reached is a code head, each run of bytes not
// reached a data head; code references list ordinary flow, jumps and calls. No
// code head lies inside another decoded instruction: of two readings of the
// same bytes, the one decoded first stays (the flow from a function's start
// before its other entries, functions from the sources above before the
// targets of jumps and calls that lie outside them).
// Throws InputError, with one line naming the file, when it cannot be read,
// is not ELF, is truncated or corrupt, is for another machine, has no code,
// has a loadable segment that does not fit 32-bit addresses, or is a file the
// system would refuse to run for its program headers.
ElfProgram load_elf_program(const std::string& path, const FunctionStartOptions& options = {});

}  // namespace brenk
