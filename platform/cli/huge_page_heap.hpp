// Huge pages for the host's heap.
//
// A long run's hit log grows by hundreds of megabytes, and with 4 KiB pages
// every fresh page of it costs the host a page fault: measured on `gzip -9`
// with 18 M hits, a fifth to a third of the host's time per hit. glibc's
// malloc asks the kernel for transparent huge pages (madvise MADV_HUGEPAGE)
// when its tunable glibc.malloc.hugetlb is 1, but it reads its tunables only
// when a program starts. So the host starts itself once more with the tunable
// added to GLIBC_TUNABLES and, once started so, puts that variable back as the
// user had it: the profiled program sees the user's environment unchanged.
#pragma once

namespace brenk {

// Call first thing in main. Unless the tunable is set already, or the kernel
// has transparent huge pages switched off, re-executes its own file with
// `argv` and the tunable (it does not return then); on the second start it
// restores the user's GLIBC_TUNABLES and returns. When the re-execution
// fails it returns with the environment as it was.
void restart_with_huge_page_heap(char** argv);

}  // namespace brenk
