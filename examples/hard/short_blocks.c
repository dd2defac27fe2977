/* A one-byte `ret` block with other code right after it, reached three ways:
   by a `je rel32`, by a `je rel8` and by falling through from the block
   before. pick(x) adds 1000 (falls through), or nothing (x % 4 == 1, rel32;
   x % 4 == 2, rel8), or 100 (x % 4 == 3, the block after the ret).

   short_blocks [ROUNDS]        calls pick ROUNDS times (default 4000)
   short_blocks fork [ROUNDS]   so do a forked child, which first checks that
                                its code is as built, and then the parent
   short_blocks beat            says "ready", then calls pick 400 times every
                                10 ms until it is killed (two minutes at most) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The function's bytes, assembled twice: as code, and as data to compare the
   code with (every branch in it is relative and stays inside it). */
#define PICK_BODY                                                      \
  "    mov %rdi, %rax\n"                                                \
  "    and $3, %rdi\n"                                                  \
  "    cmp $3, %rdi\n"                                                  \
  "    je 2f\n"                      /* rel8, to the block after ret */ \
  "    cmp $1, %rdi\n"                                                  \
  "    nop\n"                        /* the patch ends before the je */ \
  "    .byte 0x0f, 0x84\n"           /* je rel32 1f */                  \
  "    .long 1f - . - 4\n"                                              \
  "    cmp $2, %rdi\n"                                                  \
  "    je 1f\n"                      /* je rel8 1f */                   \
  "    add $1000, %rax\n"            /* falls through into the ret */   \
  "1:  ret\n"                                                           \
  "2:  add $100, %rax\n"                                                \
  "    ret\n"

__asm__(
    ".text\n"
    /* No other code within reach of a short jump: nothing else patches here. */
    "    .fill 320, 1, 0xcc\n"
    ".globl pick\n"
    ".type pick, @function\n"
    "pick:\n" PICK_BODY
    ".size pick, . - pick\n"
    "    .fill 320, 1, 0xcc\n"
    ".section .rodata\n"
    "pick_as_built:\n" PICK_BODY
    "pick_as_built_end:\n"
    ".text\n");

long pick(long x);
extern const unsigned char pick_as_built[];
extern const unsigned char pick_as_built_end[];

static long work(long rounds) {
  long sum = 0;
  for (long i = 0; i < rounds; ++i) sum += pick(i);
  return sum;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 && (strcmp(argv[1], "fork") == 0 || strcmp(argv[1], "beat") == 0)
                         ? argv[1]
                         : "";
  const char* count = argc > (*mode ? 2 : 1) ? argv[*mode ? 2 : 1] : "4000";
  long rounds = atol(count);
  if (strcmp(mode, "beat") == 0) {
    printf("ready\n");
    fflush(stdout);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int n = 0; n < 12000; ++n) {
      work(400);
      nanosleep(&pause, NULL);
    }
    return 0;
  }
  if (strcmp(mode, "fork") == 0) {
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
      const size_t size = (size_t)(pick_as_built_end - pick_as_built);
      const int same = memcmp((const void*)pick, pick_as_built, size) == 0;
      printf("child: code %s, %ld\n", same ? "as built" : "changed", work(3 * rounds));
      fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("child exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  printf("%ld\n", work(rounds));
  return 0;
}
