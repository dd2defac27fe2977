/*
 * Restarts for huge pages before any session state exists, then runs.
 */
#include "cli/host_session.hpp"
#include "cli/huge_page_heap.hpp"

int main(int argc, char** argv) {
  brenk::restart_with_huge_page_heap(argv);
  return brenk::run_host(std::vector<std::string>(argv + 1, argv + argc));
}
