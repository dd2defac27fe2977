// The GNU build-id of an ELF file (the NT_GNU_BUILD_ID note).
#pragma once

#include <string>

namespace brenk {

// The build-id's raw bytes; empty when the file has none or cannot be read.
std::string read_build_id(const std::string& path);

}  // namespace brenk
