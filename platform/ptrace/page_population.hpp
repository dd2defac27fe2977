// Fresh memory made present by several threads at once. The first touch of a
// fresh page costs a fault in which the kernel clears it; for the hundreds of
// megabytes that arming a large program fills, those faults are much of the
// time when one thread takes them all. A range made present first, each
// thread faulting in its own part, is then filled at the speed of memory.
#pragma once

#include <cstddef>
#include <vector>

namespace brenk {

// Makes the pages of [begin, begin + bytes) present and writable, split among
// up to `most_threads` threads. Only a hint: where the kernel cannot, the
// pages come as they are touched.
void populate_pages(void* begin, std::size_t bytes, std::size_t most_threads);

// The same for the room of `v` for `more` elements past its end (room it
// has already: see reserve()).
template <class T>
void populate_room(std::vector<T>& v, std::size_t more, std::size_t most_threads) {
  if (more > v.capacity() - v.size()) more = v.capacity() - v.size();
  populate_pages(v.data() + v.size(), more * sizeof(T), most_threads);
}

}  // namespace brenk
