/* Writes 4096 bytes of every value to standard output, some lines to standard
   error, then exits with the status given as argv[1] (default 0). */
#include <stdio.h>
#include <stdlib.h>

__attribute__((noinline)) int byte_at(int i) { return (i * 7 + i / 256) & 0xFF; }

int main(int argc, char** argv) {
  int code = argc > 1 ? atoi(argv[1]) : 0;
  for (int i = 0; i < 4096; ++i) putchar(byte_at(i));
  fprintf(stderr, "exiting with %d\n", code);
  return code;
}
