/* Beats every 20 ms: a little work, then a line "heartbeat PID N". Stops after
   BEATS beats (argv[1]), or else after 6000 (two minutes), so that it never
   outlives a test that lost it. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static volatile long state = 1;

__attribute__((noinline)) void churn(long i) { state = state * 5 + i; }

__attribute__((noinline)) void beat(long n) {
  for (long i = 0; i < 50; ++i) churn(i);
  printf("heartbeat %d %ld\n", (int)getpid(), n);
  fflush(stdout);
}

int main(int argc, char** argv) {
  long beats = argc > 1 ? atol(argv[1]) : 6000;
  const struct timespec pause = {0, 20 * 1000 * 1000};
  for (long n = 1; n <= beats; ++n) {
    beat(n);
    nanosleep(&pause, NULL);
  }
  return 0;
}
