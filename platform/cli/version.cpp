/*
 * Builds the version text, asking the Capstone library for its numbers at run time; the others are
 * fixed at build time.
 */
#include "cli/version.hpp"

#include <capstone/capstone.h>

namespace brenk {

std::string version_text() {
  int major = 0, minor = 0;
  cs_version(&major, &minor);
  return std::string("brenk-host ") + BRENK_VERSION + "\n" + "libelf " + BRENK_LIBELF_VERSION +
         " (elfutils)\n" + "Capstone " + std::to_string(major) + "." + std::to_string(minor) + "\n";
}

}  // namespace brenk
