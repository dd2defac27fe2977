// The text of brenk-host --version.
#pragma once

#include <string>

namespace brenk {

// "brenk-host 1.0.0" and the versions of libelf and Capstone it uses.
std::string version_text();

}  // namespace brenk
