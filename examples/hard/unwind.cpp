// Exceptions and longjmp through many frames: every frame's blocks are left
// by unwinding, not by returning. The result is printed so that a wrong path
// shows.
#include <csetjmp>
#include <cstdio>
#include <stdexcept>

namespace {

std::jmp_buf escape;
// Kept in memory: a longjmp back into main must find them as they were.
long total = 0, jumps = 0, round = 0;

__attribute__((noinline)) long dive(long depth, long value) {
  if (depth == 0) {
    if (value % 3 == 0) throw std::runtime_error("deep");
    if (value % 3 == 1) std::longjmp(escape, static_cast<int>(value % 7) + 1);
    return value;
  }
  return dive(depth - 1, value * 5 + depth) + 1;
}

__attribute__((noinline)) long attempt(long i) {
  try {
    return dive(i % 9, i);
  } catch (const std::runtime_error&) {
    return -i;
  }
}

}  // namespace

int main() {
  for (; round < 3000; ++round) {
    if (int code = setjmp(escape)) {
      jumps = jumps + code;
      continue;
    }
    total = total + attempt(round);
  }
  std::printf("total %ld, jumps %ld\n", total, jumps);
  return 0;
}
