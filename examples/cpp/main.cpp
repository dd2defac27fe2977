// A small deterministic C++ program for profiling: class and function
// templates (their names carry template arguments), recursion and loops.
#include <cstdio>
#include <stdexcept>

namespace shapes {

// size_ is both the number of items held and the index of the next free slot, so the live items
// are those below size_.
template <typename T, int Capacity>
class Stack {
 public:
  __attribute__((noinline)) bool push(T value) {
    if (size_ == Capacity) return false;
    items_[size_++] = value;
    return true;
  }
  // Returns the newest item first. On an empty stack it returns false and leaves out untouched, so
  // the result must be checked before out is used.
  __attribute__((noinline)) bool pop(T& out) {
    if (size_ == 0) return false;
    out = items_[--size_];
    return true;
  }

 private:
  T items_[Capacity] = {};
  int size_ = 0;
};

// count must be at least 1, because values[0] is read before the loop.
template <typename T>
__attribute__((noinline)) T largest(const T* values, int count) {
  T best = values[0];
  for (int i = 1; i < count; ++i)
    if (values[i] > best) best = values[i];
  return best;
}

template <int N>
struct Factorial {
  __attribute__((noinline)) static long value() { return N * Factorial<N - 1>::value(); }
};
// Ends the template recursion; without it Factorial<0> would go on to instantiate negative
// arguments.
template <>
struct Factorial<0> {
  __attribute__((noinline)) static long value() { return 1; }
};

}  // namespace shapes

// Each call lowers m, or keeps m and lowers n, so the recursion ends. ackermann(2, 3) is 9.
__attribute__((noinline)) static unsigned ackermann(unsigned m, unsigned n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

// Throws for odd numbers: the catch in main is a landing pad, entered only by the unwinder.
__attribute__((noinline)) static int half(int n) {
  if (n % 2 != 0) throw std::invalid_argument("odd");
  return n / 2;
}

int main() {
  shapes::Stack<int, 8> stack;
  int pushed = 0;
  // The stack holds 8, so the pushes for i = 8 and 9 are refused: pushed is 8 and sum becomes 140.
  for (int i = 0; i < 10; ++i)
    if (stack.push(i * i)) ++pushed;
  int value = 0, sum = 0;
  while (stack.pop(value)) sum += value;
  std::printf("pushed %d, sum %d\n", pushed, sum);

  const double measures[] = {2.5, 7.25, 1.0, 6.5};
  const int counts[] = {4, 11, 9, 2, 7};
  std::printf("largest %.2f and %d\n", shapes::largest(measures, 4), shapes::largest(counts, 5));
  std::printf("6! = %ld\n", shapes::Factorial<6>::value());
  std::printf("ackermann(2, 3) = %u\n", ackermann(2, 3));
  for (int n = 4; n <= 5; ++n) {
    // The try sits inside the loop, so a throw ends one round only. half(5) throws before printf
    // is entered, leaving no partial line.
    try {
      std::printf("half(%d) = %d\n", n, half(n));
    } catch (const std::invalid_argument& e) {
      std::printf("half(%d) failed: %s\n", n, e.what());
    }
  }
  return 0;
}
