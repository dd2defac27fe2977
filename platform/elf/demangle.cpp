/*
 * Demangles names that begin with _Z through the C++ runtime; the text is malloc'ed, so free
 * releases it, and a failure gives the name back.
 */
#include "elf/demangle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace brenk {

std::string demangle(const std::string& name) {
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

}  // namespace brenk
