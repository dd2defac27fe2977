/*
 * Hands the arguments after the program's name to run_export and returns its status.
 */
#include "export/export_command.hpp"

int main(int argc, char** argv) {
  return brenk::run_export(std::vector<std::string>(argv + 1, argv + argc));
}
