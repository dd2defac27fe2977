/* Zero-filled data of 1.5 GiB: under a smaller address-space limit the kernel
   cannot load the program, and ends it in its exec with SIGSEGV. */
char data[3u << 29];

int main(void) { return ((volatile char*)data)[12345]; }
