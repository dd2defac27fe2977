// One build of a fixture program with one way of stepping over breakpoints:
// the parameter of the tests that run every combination.
#pragma once

#include <ostream>

#include "fixture_programs.hpp"

namespace brenk::testing {

struct Build {
  const char* name;
  const fixture::Program* program;
  bool pie;
  bool out_of_line;
  bool record_hits = false;  // patched block starts record hits inside the program
};

inline void PrintTo(const Build& build, std::ostream* out) { *out << build.name; }

}  // namespace brenk::testing
