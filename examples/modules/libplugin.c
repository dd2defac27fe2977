// A library the program opens with dlopen.
unsigned plugin_collatz(unsigned n) {
  unsigned steps = 0;
  while (n != 1) {
    n = (n % 2) ? 3 * n + 1 : n / 2;
    ++steps;
  }
  return steps;
}
