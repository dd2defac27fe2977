// The names the database gives functions, demangled in a thread of its own
// while the rest of the load goes on: the symbols of a large C++ program take
// tens of milliseconds to demangle.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "elf/function_layout.hpp"

namespace brenk {

// The name of the function `f` of a program whose entry point is `entry`:
// its symbol demangled (with "@plt" for a PLT stub), else "_start" at the
// entry point, else "sub_" and its address in hex.
std::string function_name(const FunctionRange& f, std::uint64_t entry);

class FunctionNames {
 public:
  // Keeps the names of `functions` (ascending by start) to be made later.
  FunctionNames(const std::vector<FunctionRange>& functions, std::uint64_t entry);
  // Waits for the names being made.
  ~FunctionNames() = default;

  // Starts making the names in a thread of its own.
  void start();

  // function_name(f, entry): made already when f's start and symbol are
  // those of a function given, else made now. Only from the thread that
  // called start(), which it waits for.
  std::string name(const FunctionRange& f);

 private:
  struct Named {
    std::uint64_t start;
    FunctionSource source;
    std::string symbol;
    std::string name;
  };
  std::uint64_t entry_;
  std::vector<Named> named_;  // ascending start
  std::jthread worker_;
  std::size_t next_ = 0;  // where the last name was found
};

}  // namespace brenk
