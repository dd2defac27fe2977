#include "analysis/chunk_supply.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <system_error>
#include <utility>

namespace brenk {

namespace {

constexpr std::size_t kDirectChunks = 8;  // the first half megabyte: allocated by take()
constexpr std::size_t kSlabChunks = 64;   // 4 MiB a slab
constexpr std::size_t kSlabsAhead = 2;
constexpr std::size_t kPageBytes = 4096;

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Writes a byte on every page, so that the system gives the block its pages now.
void touch(std::uint8_t* block, std::size_t bytes) {
  volatile std::uint8_t* at = block;
  for (std::size_t offset = 0; offset < bytes; offset += kPageBytes) at[offset] = 0;
}

}  // namespace

void ChunkSupply::BlockFree::operator()(std::uint8_t* block) const noexcept {
  if (mapping)
    ::munmap(mapping, mapped);
  else
    delete[] block;
}

ChunkSupply::Block ChunkSupply::allocate_slab(std::size_t bytes) {
  // Mapped with a huge page's room to spare, and used from its first huge
  // page boundary on: the rest is never touched, so it takes no memory.
  const std::size_t mapped = bytes + kHugePageBytes;
  void* mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(mapping);
  auto* slab = reinterpret_cast<std::uint8_t*>((at + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
  // Only advice: where the system gives no huge pages, ordinary ones serve.
  ::madvise(slab, bytes, MADV_HUGEPAGE);
  return Block(slab, BlockFree{mapping, mapped});
}

std::uint8_t* ChunkSupply::take() {
  if (slab_left_ == 0) {
    // A push_back that throws frees the block it was given: nothing is handed out.
    if (taken_ < kDirectChunks) {
      if (taken_ == kDirectChunks / 2) start_helper();
      blocks_.push_back(Block(new std::uint8_t[kChunkBytes]));
      ++taken_;
      return blocks_.back().get();
    }
    blocks_.push_back(next_slab());
    slab_ = blocks_.back().get();
    slab_left_ = kSlabChunks;
  }
  std::uint8_t* chunk = slab_ + (kSlabChunks - slab_left_) * kChunkBytes;
  --slab_left_;
  ++taken_;
  return chunk;
}

void ChunkSupply::clear() noexcept {
  stop_helper();
  ready_.clear();
  std::vector<Block>().swap(blocks_);
  slab_ = nullptr;
  slab_left_ = 0;
  taken_ = 0;
}

ChunkSupply::Block ChunkSupply::next_slab() {
  start_helper();  // when not started yet
  {
    std::unique_lock lock(mutex_);
    made_.wait(lock, [&] { return !ready_.empty() || helper_failed_; });
    if (!ready_.empty()) {
      Block slab = std::move(ready_.front());
      ready_.pop_front();
      wanted_.notify_one();
      return slab;
    }
  }
  return allocate_slab(kSlabChunks * kChunkBytes);
}

void ChunkSupply::start_helper() {
  if (helper_.joinable()) return;
  std::lock_guard lock(mutex_);
  stopping_ = false;
  helper_failed_ = false;
  try {
    helper_ = std::thread([this] { helper_loop(); });
  } catch (const std::system_error&) {
    // No thread: take() allocates every slab itself.
    helper_failed_ = true;
  }
}

void ChunkSupply::stop_helper() noexcept {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_all();
  helper_.join();
}

void ChunkSupply::helper_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wanted_.wait(lock, [&] { return stopping_ || ready_.size() < kSlabsAhead; });
    if (stopping_) return;
    lock.unlock();
    Block slab;
    try {
      slab = allocate_slab(kSlabChunks * kChunkBytes);
      touch(slab.get(), kSlabChunks * kChunkBytes);
    } catch (const std::bad_alloc&) {
      // take() tries again itself, and reports the failure if it fails too.
    }
    lock.lock();
    if (!slab) {
      helper_failed_ = true;
      made_.notify_all();
      return;
    }
    ready_.push_back(std::move(slab));
    made_.notify_all();
  }
}

}  // namespace brenk
