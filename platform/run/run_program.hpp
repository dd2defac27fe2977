// What a run file says of the program that ran.
#pragma once

#include <string>
#include <vector>

namespace brenk {

struct RunProgram {
  std::string path;             // the program's file
  std::string debugger;         // the debugger's name, as the plug-in saw it
  std::string root_filename;    // the database's root file name
  std::string input_file_path;  // the database's input file path
  std::string build_id;         // the program's GNU build-id, raw bytes; empty: none
  std::vector<std::string> args;
  int attached_pid = 0;         // the process attached to; 0: the program was started
};

}  // namespace brenk
