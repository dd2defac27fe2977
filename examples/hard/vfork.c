/* Children that run the parent's code in the parent's memory before they exec
   or exit, as dash and CPython make them: vfork children, and a clone with
   CLONE_VM that runs beside its parent. With a file name as argument it first
   says "ready" and waits until that file exists. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile long shared;

__attribute__((noinline)) long mix(long value, long i) {
  return i & 1 ? value * 3 + 1 : value / 2 + i;
}

static long work(long rounds) {
  long value = 1;
  for (long i = 0; i < rounds; ++i) value = mix(value, i);
  return value;
}

static int clone_child(void* arg) {
  shared = work((long)arg);
  return 7;
}

static int status_of(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, __WALL) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
  if (argc > 1) {
    printf("ready\n");
    fflush(stdout);
    struct stat file;
    struct timespec nap = {0, 5000000};
    while (stat(argv[1], &file) != 0) nanosleep(&nap, NULL);
  }
  for (int round = 0; round < 4; ++round) {
    pid_t child = vfork();
    if (child == 0) {
      shared = work(100 + round);
      if (round & 1) {
        char* args[] = {"true", NULL};
        execv("/bin/true", args);
      }
      _exit((int)(shared & 63));
    }
    int status = status_of(child);
    printf("vfork %d: %ld, status %d\n", round, shared, status);
  }
  static char stack[1 << 16];
  pid_t child = clone(clone_child, stack + sizeof stack, CLONE_VM | SIGCHLD, (void*)500L);
  long mine = work(500);
  int status = status_of(child);
  printf("clone: %ld %ld, status %d\n", mine, shared, status);
  return 0;
}
