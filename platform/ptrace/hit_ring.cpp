#include "ptrace/hit_ring.hpp"

#include <errno.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <system_error>
#include <utility>

namespace brenk {
namespace {

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free &&
                  std::atomic_ref<std::uint32_t>::is_always_lock_free,
              "the ring's words are shared with another process: they must be lock-free");

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void check_capacity(std::uint64_t capacity) {
  if (capacity == 0 || (capacity & (capacity - 1)) != 0 ||
      capacity > (std::uint64_t{1} << 40) / hit_ring::slot_size) {
    fail(EINVAL, "hit ring capacity " + std::to_string(capacity) + " (a power of two is needed)");
  }
}

std::byte* map_shared(int fd, std::uint64_t capacity) {
  void* base = ::mmap(nullptr, hit_ring::bytes_for(capacity), PROT_READ | PROT_WRITE, MAP_SHARED,
                      fd, 0);
  if (base == MAP_FAILED) fail(errno, "mmap hit ring");
  return static_cast<std::byte*>(base);
}

}  // namespace

HitRing::HitRing(std::byte* base, std::uint64_t capacity, UniqueFd fd)
    : base_(base), capacity_(capacity), fd_(std::move(fd)) {}

HitRing HitRing::map(int fd, std::uint64_t capacity) {
  check_capacity(capacity);
  struct stat status;
  if (::fstat(fd, &status) != 0) fail(errno, "fstat hit ring");
  // Touching a page past the end of the object would raise SIGBUS.
  if (static_cast<std::uint64_t>(status.st_size) < hit_ring::bytes_for(capacity)) {
    fail(EINVAL, "hit ring object of " + std::to_string(status.st_size) + " bytes for " +
                     std::to_string(capacity) + " slots");
  }
  return HitRing(map_shared(fd, capacity), capacity, UniqueFd());
}

HitRing HitRing::create(std::uint64_t capacity) {
  check_capacity(capacity);
  UniqueFd fd(::memfd_create("brenk-hit-ring", MFD_CLOEXEC));
  if (!fd) fail(errno, "memfd_create");
  if (::ftruncate(fd.get(), static_cast<off_t>(hit_ring::bytes_for(capacity))) != 0) {
    fail(errno, "ftruncate hit ring");
  }
  std::byte* base = map_shared(fd.get(), capacity);
  return HitRing(base, capacity, std::move(fd));
}

HitRing::HitRing(HitRing&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      woken_at_(std::exchange(other.woken_at_, 0)),
      fd_(std::move(other.fd_)) {}

HitRing& HitRing::operator=(HitRing&& other) noexcept {
  if (this != &other) {
    unmap();
    base_ = std::exchange(other.base_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    woken_at_ = std::exchange(other.woken_at_, 0);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

HitRing::~HitRing() { unmap(); }

void HitRing::unmap() {
  if (base_ != nullptr) ::munmap(base_, hit_ring::bytes_for(capacity_));
  base_ = nullptr;
}

bool HitRing::skip_unwhole() {
  const std::uint64_t tail = handed_back();
  if (taken() <= tail || whole(tail)) return false;
  hand_back(tail + 1, true);
  return true;
}

void HitRing::hand_back(std::uint64_t tail, bool wake) {
  // The slots' fields were read before: a stub that sees the new tail may
  // write them again.
  word(hit_ring::tail_offset).store(tail, std::memory_order_release);
  auto* futex_word = reinterpret_cast<std::uint32_t*>(base_ + hit_ring::tail_futex_offset);
  std::atomic_ref<std::uint32_t>(*futex_word)
      .store(static_cast<std::uint32_t>(tail), std::memory_order_seq_cst);
  // A stub counts itself in `sleepers` before it reads `tail_futex` to sleep
  // on: either it sees the new value (and does not sleep, or its wait fails)
  // or this load sees it counted.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  auto* sleepers = reinterpret_cast<std::uint32_t*>(base_ + hit_ring::sleepers_offset);
  if (std::atomic_ref<std::uint32_t>(*sleepers).load(std::memory_order_seq_cst) == 0) {
    // A thread that falls asleep from now on waits for slots past this tail.
    woken_at_ = tail;
  } else if (wake || tail - woken_at_ >= capacity_ / 4 || !whole(tail)) {
    // A sleeper holds a slot it has taken and not written: while the slot at
    // the tail is whole the drains go on (and wake it in their turn), and
    // once one is not, it may be a sleeper's.
    // Not FUTEX_PRIVATE_FLAG: the sleepers are in another process.
    ::syscall(SYS_futex, futex_word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    woken_at_ = tail;
  }
}

}  // namespace brenk
