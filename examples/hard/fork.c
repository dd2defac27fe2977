/* The parent and a forked child run the same loop; the parent waits for the
   child and reports how it ended. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

__attribute__((noinline)) long step(long value, long i) {
  return i & 1 ? value * 3 + 1 : value / 2 + i;
}

static long work(long rounds) {
  long value = 1;
  for (long i = 0; i < rounds; ++i) value = step(value, i);
  return value;
}

int main(void) {
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    printf("child: %ld\n", work(3000));
    fflush(stdout);
    _exit(0);
  }
  long value = work(1000);
  int status = 0;
  waitpid(child, &status, 0);
  printf("parent: %ld\n", value);
  if (WIFEXITED(status)) {
    printf("child exit %d\n", WEXITSTATUS(status));
  } else {
    printf("child killed by signal %d\n", WTERMSIG(status));
  }
  return 0;
}
