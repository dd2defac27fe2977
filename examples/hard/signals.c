/* A timer signal arrives every millisecond while the program runs
   through its blocks, so many arrive while a thread is inside the code that
   records a hit; the handler runs profiled code of its own. The handler's
   calls are counted and printed. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

static volatile long ticks;

__attribute__((noinline)) void on_tick(long n) { ticks += n; }

static void handler(int sig) {
  (void)sig;
  on_tick(1);
}

__attribute__((noinline)) long step(long value, long i) {
  return i & 1 ? value * 3 + 1 : value / 2 + i;
}

int main(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, NULL);
  struct itimerval every = {{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &every, NULL);
  long value = 1;
  for (long i = 0; i < 500000; ++i) value = step(value, i);
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  printf("value %ld, handled %ld\n", value, ticks);
  return 0;
}
