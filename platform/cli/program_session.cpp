#include "program_session.hpp"

#include <iostream>

namespace brenk {

int run_program_session(const Options&, const std::string&, std::ostream*, const PluginLoader&) {
  std::cerr << "brenk-host: profiling a program is not available in this build\n";
  return 1;
}

}  // namespace brenk
