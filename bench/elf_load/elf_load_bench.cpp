// Loading a large stripped program into the database, side by side with
// `objdump -d` on the same file, in one run:
//   elf_load_bench [PROGRAM] [ROUNDS]
// PROGRAM defaults to /usr/bin/gdb (or another large binary of the machine).
// The two are run alternately ROUNDS times (default 3); the best time of each
// is reported, with their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "elf/elf_database.hpp"
#include "timed_command.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string default_program() {
  for (const char* candidate :
       {"/usr/bin/gdb", "/usr/bin/cmake", "/usr/bin/ctest", "/usr/bin/python3"})
    if (std::filesystem::exists(candidate)) return candidate;
  return "/bin/ls";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : default_program();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  double best_load = 1e9, best_objdump = 1e9;
  std::size_t functions = 0, heads = 0, crefs = 0;
  try {
    for (int round = 0; round < rounds; ++round) {
      const auto start = Clock::now();
      brenk::ElfProgram program = brenk::load_elf_program(path);
      best_load = std::min(best_load, std::chrono::duration<double>(Clock::now() - start).count());
      functions = program.db.function_count();
      heads = program.db.head_count();
      crefs = program.db.cref_count();

      const double objdump = brenk::bench::timed_command({"objdump", "-d", path});
      if (objdump < 0) {
        std::fprintf(stderr, "objdump -d %s failed\n", path.c_str());
        return 1;
      }
      best_objdump = std::min(best_objdump, objdump);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("program     %s (%ju bytes)\n", path.c_str(),
              static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
  std::printf("database    %zu functions, %zu heads, %zu code references\n", functions, heads,
              crefs);
  std::printf("brenk load  %.3f s (best of %d)\n", best_load, rounds);
  std::printf("objdump -d  %.3f s (best of %d, output to /dev/null)\n", best_objdump, rounds);
  std::printf("ratio       objdump / brenk = %.2f\n", best_objdump / best_load);
  return 0;
}
