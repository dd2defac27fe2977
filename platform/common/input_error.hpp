// A bad command line, scenario file or program file: the host reports it in
// one line on standard error and exits with status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace brenk {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace brenk
