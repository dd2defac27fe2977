// Calls into a library linked at start: brenk-module-linked [ROUNDS]
#include <stdio.h>
#include <stdlib.h>

unsigned shapes_hash(const char* text);
int shapes_classify(int sides);
long shapes_apply(long (*fn)(long), long from, long to);

// Multiples of 7 come back unsquared: 7 gives 7, but 8 gives 64.
static long square(long x) { return x % 7 == 0 ? x : x * x; }

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 50;
  unsigned h = 0;
  long total = 0;
  for (int r = 0; r < rounds; ++r) {
    // Equal hashes cancel under XOR, so four rounds give 0, while the default 50 use each text 25
    // times and leave both in h.
    h ^= shapes_hash(r % 2 ? "triangle" : "hexagonal prism");
    total += shapes_classify(r % 9) + shapes_apply(square, r, r + 10);
  }
  printf("%u %ld\n", h, total);
  return 0;
}
