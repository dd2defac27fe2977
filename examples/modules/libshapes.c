// A library with loops, branches, a static helper and a callback.
#include <stddef.h>

static unsigned mix(unsigned h, unsigned v) {
  h ^= v;
  return h * 16777619u;
}

unsigned shapes_hash(const char* text) {
  unsigned h = 2166136261u;
  // The cast keeps bytes above 127 from being sign-extended where char is signed.
  for (size_t i = 0; text[i]; ++i) h = mix(h, (unsigned char)text[i]);
  return h;
}

int shapes_classify(int sides) {
  switch (sides) {
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    default: return sides > 5 ? 4 : 0;
  }
}

long shapes_apply(long (*fn)(long), long from, long to) {
  long sum = 0;
  // The range is half-open: to itself is not passed, and from >= to gives 0.
  for (long i = from; i < to; ++i) sum += fn(i);
  return sum;
}
