/* The program the debugger tests run, in one of several modes (argv[1]). */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static long sum;
static volatile int handled;

/* The breakpoint target: one call per hit. */
__attribute__((noinline)) void tick(long i) { __atomic_fetch_add(&sum, i, __ATOMIC_RELAXED); }

/* The breakpoint target inside a signal handler. */
__attribute__((noinline)) void on_signal(int sig) {
  (void)sig;
  ++handled;
}

/* The SIGTRAP handler. A breakpoint here traps while SIGTRAP is blocked, which
   makes the kernel reset the handler to the default: the debugger puts it back. */
__attribute__((noinline)) void on_trap(int sig) {
  (void)sig;
  ++handled;
}

static long ticks(long n) {
  for (long i = 0; i < n; ++i) tick(i);
  return n * (n - 1) / 2;
}

static void* thread_main(void* arg) {
  ticks((long)arg);
  return NULL;
}

long shapes(long x);
long hops(long x);

static void* spin_main(void* arg) {
  (void)arg;
  for (long i = 0;; ++i) {
    tick(i);
    if (shapes(i) != 101 + (i & 1 ? 0 : 1000) + 3 * i + (i & 2 ? 10000 : 0)) abort();
    if (hops(i) != i + (i & 1 ? 32 : 33)) abort();
  }
  return NULL;
}

/* Threads that call tick and check shapes forever, the main thread among them. */
static void run_spin_threads(int count) {
  pthread_t thread;
  for (int i = 1; i < count; ++i) pthread_create(&thread, NULL, spin_main, NULL);
  spin_main(NULL);
}

/* Execs this program again to run `loop 3`, after n calls here. */
static int run_exec(long n) {
  ticks(n);
  char* argv[] = {"/proc/self/exe", "loop", "3", NULL};
  execv(argv[0], argv);
  return 2;
}

/* One thread born, then both call tick n times: the main thread at once,
   while the new one may still be on its way to its first stop. */
static int run_pair(long n) {
  pthread_t thread;
  pthread_create(&thread, NULL, thread_main, (void*)n);
  ticks(n);
  pthread_join(thread, NULL);
  return sum == n * (n - 1) ? 0 : 1;
}

static int run_threads(int count, long n) {
  pthread_t threads[16];
  for (int i = 0; i < count; ++i) pthread_create(&threads[i], NULL, thread_main, (void*)n);
  for (int i = 0; i < count; ++i) pthread_join(threads[i], NULL);
  return sum == count * (n * (n - 1) / 2) ? 0 : 1;
}

/* The child runs the same calls as the parent, with no breakpoint of the
   debugger's left in its copy of the program. */
static int run_fork(long n) {
  pid_t child = fork();
  long expected = ticks(n);
  if (child == 0) _exit(sum == expected ? 5 : 6);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

/* posix_spawn starts its child with a vfork-like clone that shares our memory. */
static int run_spawn(long n) {
  pid_t child;
  char* argv[] = {"true", NULL};
  if (posix_spawn(&child, "/bin/true", NULL, NULL, argv, environ) != 0) return 1;
  ticks(n);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 10 : 11;
}

static void* helper_main(void* arg) {
  ticks((long)arg);
  return NULL;
}

/* Children that share our memory and run our code (tick) before they exit or
   exec, as dash and CPython make them, while a helper thread calls tick 10n
   times: n vfork children, each of which calls tick 3 times (sum += 3), then
   _exits with 7 or execs /bin/true; the parent calls tick(i) after each. */
static int run_vfork(long n) {
  pthread_t helper;
  pthread_create(&helper, NULL, helper_main, (void*)(10 * n));
  int failed = 0;
  for (long i = 0; i < n; ++i) {
    pid_t child = vfork();
    if (child == 0) {
      ticks(3);
      if (i & 1) {
        char* argv[] = {"true", NULL};
        execv("/bin/true", argv);
      }
      _exit(7);
    }
    int status = 0;
    waitpid(child, &status, 0);
    failed |= !WIFEXITED(status) || WEXITSTATUS(status) != (i & 1 ? 0 : 7);
    tick(i);
  }
  pthread_join(helper, NULL);
  long helper_sum = 10 * n * (10 * n - 1) / 2;
  return !failed && sum == helper_sum + 3 * n + n * (n - 1) / 2 ? 12 : 13;
}

static int clone_child(void* arg) {
  ticks((long)arg);
  return 7;
}

/* n clones with CLONE_VM (not threads: processes of their own in our memory),
   each calling tick 3 times while the parent calls tick(i). */
static int run_clone_vm(long n) {
  static char stack[1 << 16];
  int failed = 0;
  for (long i = 0; i < n; ++i) {
    pid_t child = clone(clone_child, stack + sizeof stack, CLONE_VM | SIGCHLD, (void*)3L);
    tick(i);
    int status = 0;
    waitpid(child, &status, 0);
    failed |= child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 7;
  }
  return !failed && sum == 3 * n + n * (n - 1) / 2 ? 14 : 15;
}

static volatile sig_atomic_t parent_ran;
static void on_parent_ran(int sig) {
  (void)sig;
  parent_ran = 1;
}

/* Stops itself with SIGSTOP. A child waits to see it stopped, then sends
   SIGCONT; it fails when the parent runs on before that (its stop was lost). */
static int run_stop(void) {
  signal(SIGUSR1, on_parent_ran);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)parent);
    while (!parent_ran) {
      FILE* file = fopen(path, "r");
      size_t n = file ? fread(stat, 1, sizeof stat - 1, file) : 0;
      if (file) fclose(file);
      stat[n] = '\0';
      char* end = strrchr(stat, ')');
      if (end && (end[2] == 'T' || end[2] == 't')) {
        kill(parent, SIGCONT);
        _exit(0);
      }
    }
    _exit(1);
  }
  raise(SIGSTOP);
  kill(child, SIGUSR1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

/* Handlers that run: on_signal for SIGUSR1 `raises` times, on_trap for SIGTRAP
   from raise() and from an int3 of the program's own. Answers how many handler
   calls there were. */
static int run_signals(int raises) {
  signal(SIGUSR1, on_signal);
  signal(SIGTRAP, on_trap);
  for (int i = 0; i < raises; ++i) raise(SIGUSR1);
  raise(SIGTRAP);
  __asm__ volatile(".globl own_int3\nown_int3: int3");
  return handled;
}

/* Instructions of each kind that a breakpoint's displaced copy must carry out
   elsewhere, each under a label of its own. long shapes(long x) answers
   101 + (x odd ? 0 : 1000) + 3x + (x & 2 ? 10000 : 0). */
long shapes(long x);
/* A block too short for a 5-byte jump (hop_short: 3 bytes, then the jump
   target hop_join) after a block long enough to hold its hop (hop_host).
   Answers x + 33 for an even x, x + 32 for an odd one. */
long hops(long x);
__asm__(
    ".text\n"
    ".globl hops\n"
    ".type hops, @function\n"
    "hops:\n"
    ".globl hop_host\n"
    "hop_host: mov %rdi, %rax\n"
    "  add $7, %rax\n"
    "  add $11, %rax\n"
    "  add $13, %rax\n"
    "  test $1, %dil\n"
    "  jne hop_join\n"
    ".globl hop_short\n"
    "hop_short: inc %rax\n"
    ".globl hop_join\n"
    "hop_join: add $1, %rax\n"
    "  ret\n");
__asm__(
    ".text\n"
    ".globl shapes\n"
    ".type shapes, @function\n"
    "shapes:\n"
    ".globl shape_load\n"
    "shape_load: mov shape_table+8(%rip), %rax\n"
    ".globl shape_lea\n"
    "shape_lea: lea shape_table(%rip), %rcx\n"
    "  add (%rcx), %rax\n"
    "  test $1, %dil\n"
    ".globl shape_jcc\n"
    "shape_jcc: jne 1f\n"
    "  add $1000, %rax\n"
    "1:\n"
    ".globl shape_call\n"
    "shape_call: call shape_add\n"
    "  mov %rdi, %rcx\n"
    "  and $2, %rcx\n"
    ".globl shape_jrcxz\n"
    "shape_jrcxz: jrcxz 2f\n"
    "  add $10000, %rax\n"
    "2:\n"
    "  lea shape_add(%rip), %rdx\n"
    ".globl shape_icall\n"
    "shape_icall: call *%rdx\n"
    ".globl shape_mcall\n"
    "shape_mcall: call *shape_pointer(%rip)\n"
    ".globl shape_jmp\n"
    "shape_jmp: jmp 3f\n"
    "  ud2\n"
    "3:\n"
    ".globl shape_ret\n"
    "shape_ret: ret\n"
    ".globl shape_add\n"
    ".type shape_add, @function\n"
    "shape_add: add %rdi, %rax\n"
    "  ret\n"
    ".data\n"
    ".balign 8\n"
    "shape_table: .quad 1, 100\n"
    "shape_pointer: .quad shape_add\n"
    ".text\n");

static int run_shapes(long n) {
  for (long x = 0; x < n; ++x) {
    if (shapes(x) != 101 + (x & 1 ? 0 : 1000) + 3 * x + (x & 2 ? 10000 : 0)) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "loop";
  long n = argc > 2 ? atol(argv[2]) : 10;
  if (strcmp(mode, "loop") == 0) {
    long expected = ticks(n);
    printf("sum %ld\n", sum);
    return sum == expected ? 0 : 1;
  }
  if (strcmp(mode, "args") == 0) {
    for (int i = 2; i < argc; ++i) printf("[%s]", argv[i]);
    printf("\n");
    return 0;
  }
  if (strcmp(mode, "exit") == 0) return (int)n;
  if (strcmp(mode, "segv") == 0) {
    *(volatile int*)0 = 1;
    return 0;
  }
  if (strcmp(mode, "signals") == 0) return run_signals((int)n);
  if (strcmp(mode, "shapes") == 0) return run_shapes(n);
  if (strcmp(mode, "stop") == 0) return run_stop();
  if (strcmp(mode, "threads") == 0) return run_threads((int)n, argc > 3 ? atol(argv[3]) : 10);
  if (strcmp(mode, "pair") == 0) return run_pair(n);
  if (strcmp(mode, "fork") == 0) return run_fork(n);
  if (strcmp(mode, "spawn") == 0) return run_spawn(n);
  if (strcmp(mode, "vfork") == 0) return run_vfork(n);
  if (strcmp(mode, "clone_vm") == 0) return run_clone_vm(n);
  if (strcmp(mode, "spin") == 0) {
    for (long i = 0;; ++i) tick(i);
  }
  if (strcmp(mode, "spin_threads") == 0) run_spin_threads((int)n);
  if (strcmp(mode, "exec") == 0) return run_exec(n);
  return 2;
}
