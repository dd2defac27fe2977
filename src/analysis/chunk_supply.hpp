// Memory for the hit log's chunks, made ready ahead on a thread of its own.
//
// Every byte the log takes is a fresh page that the system clears on its
// first touch (about a millisecond a megabyte on a virtual machine). Touched
// by the thread that logs the hits, that time is spent while the program's
// hits wait to be taken in. After its first half megabyte, a supply hands out
// chunks from slabs that a helper thread has allocated and touched ahead of
// need, at most two slabs ahead, so a small log starts no thread and a long
// one holds at most those slabs unused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brenk {

class ChunkSupply {
 public:
  static constexpr std::size_t kChunkBytes = 65536;

  ChunkSupply() = default;
  ChunkSupply(const ChunkSupply&) = delete;
  ChunkSupply& operator=(const ChunkSupply&) = delete;
  ~ChunkSupply() { clear(); }

  // A chunk of kChunkBytes, its bytes not cleared, that lives until clear().
  // Throws std::bad_alloc, handing out nothing.
  std::uint8_t* take();
  // Stops the helper and frees every chunk handed out; take() may follow.
  void clear() noexcept;

 private:
  // Frees a block: a slab is a mapping of its own, the first chunks come from
  // the heap.
  struct BlockFree {
    void* mapping = nullptr;  // null: from the heap
    std::size_t mapped = 0;
    void operator()(std::uint8_t* block) const noexcept;
  };
  using Block = std::unique_ptr<std::uint8_t[], BlockFree>;
  // A slab of `bytes`, aligned to 2 MiB and asked to be backed by huge pages:
  // two page faults clear it instead of a thousand, and freeing it at the end
  // of a long run frees a few pages, not tens of thousands. Throws std::bad_alloc.
  static Block allocate_slab(std::size_t bytes);

  // The next slab: the helper's, waited for, or allocated here when the
  // helper could not make one.
  Block next_slab();
  void start_helper();
  void stop_helper() noexcept;
  void helper_loop();

  std::vector<Block> blocks_;     // every chunk and slab handed out from
  std::uint8_t* slab_ = nullptr;  // the slab chunks come from now
  std::size_t slab_left_ = 0;     // its chunks not handed out yet
  std::size_t taken_ = 0;         // chunks handed out

  std::thread helper_;
  std::mutex mutex_;
  std::condition_variable wanted_;  // the helper waits for room ahead
  std::condition_variable made_;    // take() waits for a slab
  std::deque<Block> ready_;         // slabs touched, in order
  bool stopping_ = false;
  bool helper_failed_ = false;  // no more slabs will come from it
};

}  // namespace brenk
