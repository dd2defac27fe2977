// The names the host gives of the profiled program: the database's root file
// name and the input file's full path.
#pragma once

#include <string>

namespace brenk::host {

// The database's root file name and the input file's full path, read from the
// host through a 200-byte buffer; empty when the host leaves it unfilled.
std::string root_file_name();
std::string input_file_path();

}  // namespace brenk::host
