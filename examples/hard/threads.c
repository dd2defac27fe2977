/* Four threads run loops through the same functions. Every count is fixed by
   the thread's own number, whatever the interleaving: no locks, no library
   calls while the threads run. */
#include <pthread.h>
#include <stdio.h>

#define THREADS 4

struct Work {
  int number;
  long result;
};

__attribute__((noinline)) long mix(long value, long i) {
  if (i % 3 == 0) return value * 31 + i;
  if (i % 3 == 1) return value ^ (i << 2);
  return value + 7;
}

__attribute__((noinline)) long fold(long value) { return value & 1 ? value >> 1 : value + 1; }

static void* run(void* arg) {
  struct Work* work = arg;
  long value = work->number;
  long rounds = 500 + 250 * work->number;
  for (long i = 0; i < rounds; ++i) {
    value = mix(value, i);
    if (i % 5 == 0) value = fold(value);
  }
  work->result = value;
  return NULL;
}

int main(void) {
  pthread_t threads[THREADS];
  struct Work work[THREADS];
  for (int i = 0; i < THREADS; ++i) {
    work[i].number = i;
    pthread_create(&threads[i], NULL, run, &work[i]);
  }
  for (int i = 0; i < THREADS; ++i) pthread_join(threads[i], NULL);
  for (int i = 0; i < THREADS; ++i) printf("thread %d: %ld\n", i, work[i].result);
  return 0;
}
