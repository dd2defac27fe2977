// Source lines of a program's code from its DWARF (libdw): the file and line
// of an address, and the function it belongs to in the source, inlined ones
// included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_abi.hpp"

namespace brenk {

class SourceLines {
 public:
  struct Place {
    std::string file;      // as the line table names it, made absolute with its compile directory
    int line = 0;
    std::string function;  // the innermost inlined function there, else the function; may be empty
  };

  // The DWARF of the program at `path`, or of its separate debug file found
  // by `build_id` (raw bytes) as <debug_root>/.build-id/xx/rest.debug.
  // Neither has any: an empty table. Never throws for a file without DWARF.
  static SourceLines load(const std::string& path, const std::string& build_id,
                          const std::string& debug_root = "/usr/lib/debug");

  SourceLines(SourceLines&&) noexcept;
  SourceLines& operator=(SourceLines&&) noexcept;
  ~SourceLines();

  bool empty() const;
  // The place of the instruction at `address` (a link-time address, as the
  // database has them); nullopt where the line table says nothing (or only
  // line 0, the compiler's "of no line").
  std::optional<Place> at(ea_t address) const;
  // The (file, line) pairs of the line table's rows in [start, end), and of
  // the row covering `start`, each once, in address order (line 0 left out).
  std::vector<std::pair<std::string, int>> lines_in(ea_t start, ea_t end) const;

 private:
  struct Impl;
  explicit SourceLines(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenk
