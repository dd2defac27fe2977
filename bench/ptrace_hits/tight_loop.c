/* A loop that calls one function argv[1] times in all, split over argv[2]
   threads (default 1): the breakpoint target. */
#include <pthread.h>
#include <stdlib.h>

static long counter;

__attribute__((noinline)) void tick(void) { __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED); }

static void* run(void* arg) {
  for (long i = 0, n = (long)arg; i < n; ++i) tick();
  return NULL;
}

int main(int argc, char** argv) {
  long n = argc > 1 ? atol(argv[1]) : 1000;
  int threads = argc > 2 ? atoi(argv[2]) : 1;
  if (threads < 1 || threads > 64) return 2;
  pthread_t ids[64];
  for (int i = 1; i < threads; ++i) pthread_create(&ids[i], NULL, run, (void*)(n / threads));
  run((void*)(n - (threads - 1) * (n / threads)));
  for (int i = 1; i < threads; ++i) pthread_join(ids[i], NULL);
  return counter == n ? 0 : 1;
}
