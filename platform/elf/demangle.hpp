// Readable names for the C++ symbols of a program.
#pragma once

#include <string>

namespace brenk {

// The demangled form of `name` (an Itanium C++ ABI name such as `_Z3maxIiET_S0_S0_`),
// or `name` itself when it is not a mangled name.
std::string demangle(const std::string& name);

}  // namespace brenk
