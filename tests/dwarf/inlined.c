// A program with one function inlined into another, twice over, and a third
// inlined into that one: line rows and inlined-function records to read.
static inline __attribute__((always_inline)) int square(int x) {
  return x * x;
}

static inline __attribute__((always_inline)) int sum_of_squares(int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += square(i) ^ count;
  return sum;
}

__attribute__((noinline)) int outer(int n) {
  int total = sum_of_squares(n);
  if (n > 3) total -= sum_of_squares(n / 2);
  return total;
}

int main(int argc, char** argv) {
  (void)argv;
  return outer(argc + 5) & 1;
}
