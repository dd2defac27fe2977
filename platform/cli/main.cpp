#include "cli/host_session.hpp"

int main(int argc, char** argv) {
  return brenk::run_host(std::vector<std::string>(argv + 1, argv + argc));
}
