/* Traps of its own: an int3 at the start of a function and raise(SIGTRAP),
   each several times, caught by a handler that counts them. */
#include <signal.h>
#include <stdio.h>

static volatile sig_atomic_t caught;

static void on_trap(int sig) {
  (void)sig;
  caught = caught + 1;
}

/* The int3 is the function's first instruction: the start of a block. */
void own_trap(void);
__asm__(
    ".text\n"
    ".globl own_trap\n"
    ".type own_trap, @function\n"
    "own_trap:\n"
    "  int3\n"
    "  ret\n"
    ".size own_trap, .-own_trap\n");

int main(void) {
  struct sigaction action = {0};
  action.sa_handler = on_trap;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTRAP, &action, NULL);
  for (int i = 1; i <= 3; ++i) {
    own_trap();
    printf("after int3 %d: %d caught\n", i, (int)caught);
    raise(SIGTRAP);
    printf("after raise %d: %d caught\n", i, (int)caught);
  }
  return 0;
}
