/* A loop that calls one function argv[1] times: the breakpoint target. */
#include <stdlib.h>

static volatile long counter;

__attribute__((noinline)) void tick(void) { counter = counter + 1; }

int main(int argc, char** argv) {
  long n = argc > 1 ? atol(argv[1]) : 1000;
  for (long i = 0; i < n; ++i) tick();
  return counter == n ? 0 : 1;
}
