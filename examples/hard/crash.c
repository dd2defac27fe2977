/* Runs a loop a fixed number of times, then writes through a null pointer. */
#include <stdio.h>

volatile long total;
int* volatile nowhere;

__attribute__((noinline)) void step(long i) { total = total + i; }

int main(void) {
  for (long i = 0; i < 777; ++i) step(i);
  printf("total %ld\n", total);
  fflush(stdout);
  *nowhere = 1;
  return 0;
}
