// Where each profiled module lies in the database: every module keeps its own
// link-time layout and is moved as a whole, so that a database address minus
// the module's slide is the address in the module's file (what objdump and
// readelf show for it).
#pragma once

#include <cstdint>
#include <string>

#include "host_abi.hpp"

namespace brenk {

struct ModulePlacement {
  std::string name;  // as the user named it ("main" for the executable)
  std::string file;  // canonical path, as /proc/PID/maps shows it
  bool main = false;
  // database address = link-time address + slide
  std::uint64_t slide = 0;
  ea_t start = 0;  // the module's database range [start, end): its loadable segments
  ea_t end = 0;
  // The link-time address of the page that the file's first loadable segment
  // starts in: a mapping of the file at offset 0 lies at this plus the load bias.
  std::uint64_t first_page = 0;
};

}  // namespace brenk
