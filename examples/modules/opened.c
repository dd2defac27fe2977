// Opens a library with dlopen, calls it, closes it, and does so again:
// brenk-module-opened LIBRARY [N]. With a LIBRARY that does not exist it
// says so and exits 3.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned run(const char* path, unsigned n) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    printf("cannot open %s\n", path);
    exit(3);
  }
  unsigned (*collatz)(unsigned) = (unsigned (*)(unsigned))dlsym(handle, "plugin_collatz");
  unsigned sum = 0;
  for (unsigned i = 1; i <= n; ++i) sum += collatz(i);
  dlclose(handle);
  return sum;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const unsigned n = argc > 2 ? (unsigned)atoi(argv[2]) : 30;
  unsigned first = run(argv[1], n);
  unsigned second = run(argv[1], n / 2);
  printf("%u %u\n", first, second);
  return 0;
}
