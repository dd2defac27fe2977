// A small deterministic C program for profiling: loops, branches, recursion,
// a switch and several functions. It prints the same text on every run.
#include <stdio.h>
#include <string.h>

// Both calls recurse on smaller numbers, so any n ends at 0 or 1; a negative n comes straight
// back.
__attribute__((noinline)) static int fib(int n) {
  if (n < 2) return n;
  return fib(n - 1) + fib(n - 2);
}

// When a is smaller than b, the first call merely swaps them. For (1071, 462) the pairs run (462,
// 147), (147, 21), (21, 0), giving 21.
__attribute__((noinline)) static int gcd(int a, int b) {
  if (b == 0) return a;
  return gcd(b, a % b);
}

// n must be at least 1: 0 halves to 0 and the loop would never end. Starting from 6 it passes 3,
// 10, 5, 16, 8, 4, 2, 1, which is 8 steps.
__attribute__((noinline)) static int collatz_steps(unsigned n) {
  int steps = 0;
  while (n != 1) {
    if (n % 2 == 0)
      n /= 2;
    else
      n = 3 * n + 1;
    ++steps;
  }
  return steps;
}

__attribute__((noinline)) static const char* classify(int value) {
  switch (value % 8) {
    case 0:
      return "zero";
    case 1:
      return "one";
    case 2:
      return "two";
    case 3:
      return "three";
    case 4:
      return "four";
    case 5:
      return "five";
    case 6:
      return "six";
    // Takes remainder 7 and also the negative remainders that C gives for negative values.
    default:
      return "many";
  }
}

// Each pass carries the smallest remaining value down to index i, so everything up to i is final
// afterwards.
__attribute__((noinline)) static void sort(int* values, int count) {
  for (int i = 0; i < count; ++i)
    for (int j = count - 1; j > i; --j)
      if (values[j] < values[j - 1]) {
        int t = values[j];
        values[j] = values[j - 1];
        values[j - 1] = t;
      }
}

int main(void) {
  printf("fib(10) = %d\n", fib(10));
  printf("gcd(1071, 462) = %d\n", gcd(1071, 462));

  int longest = 0;
  for (unsigned n = 1; n <= 12; ++n) {
    int steps = collatz_steps(n);
    if (steps > longest) longest = steps;
  }
  printf("longest collatz run below 13: %d steps\n", longest);

  for (int i = 0; i < 9; ++i) printf("%d is %s\n", i, classify(i));

  int values[] = {7, 3, 9, 1, 4, 8, 2, 6, 5, 0};
  int count = (int)(sizeof values / sizeof values[0]);
  sort(values, count);
  for (int i = 0; i < count; ++i) printf("%d%c", values[i], i + 1 < count ? ' ' : '\n');

  char text[32];
  strcpy(text, "done");
  puts(text);
  return 0;
}
