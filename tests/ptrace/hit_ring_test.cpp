// The host's side of the hit ring, against writers that record the way the
// program's stubs do: threads of this process and a forked child, into a ring
// small enough to be full most of the time.
#include "ptrace/hit_ring.hpp"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace brenk {
namespace {

using hit_ring::Slot;

constexpr std::uint64_t small_capacity = 8;

template <class T>
std::atomic_ref<T> shared_word(std::byte* base, std::uint64_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset));
}

// Records hits into a ring mapped at `base`, as the program's stubs do: take a
// slot number, wait (asleep on `tail_futex`) while the ring is full, write the
// slot, its sequence last.
class Recorder {
 public:
  Recorder(std::byte* base, std::uint64_t capacity) : base_(base), capacity_(capacity) {}

  std::uint64_t take() {
    return shared_word<std::uint64_t>(base_, hit_ring::head_offset).fetch_add(1);
  }

  void write(std::uint64_t n, std::uint64_t address, std::uint64_t thread_pointer) {
    wait_for_room(n);
    fill(n, address, thread_pointer);
  }

  // Writes slot number `n` without waiting for room: a thread that checked
  // for room, then stalled while the host skipped its slot.
  void fill(std::uint64_t n, std::uint64_t address, std::uint64_t thread_pointer) {
    Slot* slot = reinterpret_cast<Slot*>(base_ + hit_ring::slots_offset) + n % capacity_;
    slot->address = address;
    slot->tsc = n;
    slot->thread_pointer = thread_pointer;
    std::atomic_ref<std::uint64_t>(slot->sequence).store(n + 1, std::memory_order_release);
  }

  void record(std::uint64_t address, std::uint64_t thread_pointer) {
    write(take(), address, thread_pointer);
  }

 private:
  bool full(std::uint64_t n) const {
    return n - shared_word<std::uint64_t>(base_, hit_ring::tail_offset).load() >= capacity_;
  }

  void wait_for_room(std::uint64_t n) {
    auto sleepers = shared_word<std::uint32_t>(base_, hit_ring::sleepers_offset);
    auto tail_futex = shared_word<std::uint32_t>(base_, hit_ring::tail_futex_offset);
    while (full(n)) {
      sleepers.fetch_add(1);
      const std::uint32_t seen = tail_futex.load();
      if (full(n)) {
        ::syscall(SYS_futex, base_ + hit_ring::tail_futex_offset, FUTEX_WAIT, seen, nullptr,
                  nullptr, 0);
      }
      sleepers.fetch_sub(1);
    }
  }

  std::byte* base_;
  std::uint64_t capacity_;
};

// Checks what the drain hands over: consecutive slot numbers, and from each
// writer (`thread_pointer`) its hits 0, 1, 2, ... (`address`) in order.
class HitChecker {
 public:
  explicit HitChecker(std::size_t writers) : next_(writers, 0) {}

  void operator()(const Slot& slot) {
    EXPECT_EQ(slot.sequence, ++slots_);
    EXPECT_EQ(slot.tsc + 1, slot.sequence);
    ASSERT_LT(slot.thread_pointer, next_.size());
    EXPECT_EQ(slot.address, next_[slot.thread_pointer]++) << "writer " << slot.thread_pointer;
  }

  std::uint64_t slots() const { return slots_; }
  const std::vector<std::uint64_t>& per_writer() const { return next_; }

 private:
  std::uint64_t slots_ = 0;
  std::vector<std::uint64_t> next_;
};

TEST(HitRing, ThreadsRecordingIntoASmallRingLoseNothingAndKeepTheirOrder) {
  constexpr std::size_t writers = 4;
  constexpr std::uint64_t hits_each = 20000;
  // One mapping for both sides here: a thread sanitizer tells the ordering
  // of atomics by address and would not see it across two mappings.
  HitRing ring = HitRing::create(small_capacity);
  HitChecker checker(writers);
  {
    std::vector<std::jthread> threads;
    for (std::uint64_t writer = 0; writer < writers; ++writer) {
      threads.emplace_back([&, writer] {
        Recorder recorder(ring.base(), small_capacity);
        for (std::uint64_t hit = 0; hit < hits_each; ++hit) recorder.record(hit, writer);
      });
    }
    while (checker.slots() < writers * hits_each) {
      if (ring.drain(std::ref(checker)) == 0) std::this_thread::yield();
    }
  }
  EXPECT_EQ(checker.per_writer(), std::vector<std::uint64_t>(writers, hits_each));
  EXPECT_EQ(ring.taken(), writers * hits_each);
  EXPECT_EQ(ring.handed_back(), writers * hits_each);
  EXPECT_EQ(shared_word<std::uint32_t>(ring.base(), hit_ring::tail_futex_offset).load(),
            static_cast<std::uint32_t>(writers * hits_each));
  EXPECT_EQ(shared_word<std::uint32_t>(ring.base(), hit_ring::sleepers_offset).load(), 0u);
  EXPECT_FALSE(ring.has_whole_slot());
}

// A ring and a second mapping of it for the recorder, as in the program.
class UnwholeSlot : public ::testing::Test {
 protected:
  // Drains, answering the addresses handed over.
  std::vector<std::uint64_t> drained() {
    std::vector<std::uint64_t> addresses;
    ring.drain([&](const Slot& slot) { addresses.push_back(slot.address); });
    return addresses;
  }

  HitRing ring = HitRing::create(small_capacity);
  HitRing program = HitRing::map(ring.fd(), small_capacity);
  Recorder recorder{program.base(), small_capacity};
};

TEST_F(UnwholeSlot, BlocksTheDrainUntilSkippedAndIsIgnoredWhenWrittenLate) {
  EXPECT_FALSE(ring.skip_unwhole()) << "nothing taken";
  const std::uint64_t abandoned = recorder.take();
  recorder.record(101, 0);
  EXPECT_FALSE(ring.has_whole_slot());
  EXPECT_EQ(drained(), std::vector<std::uint64_t>{});

  EXPECT_TRUE(ring.skip_unwhole());
  EXPECT_TRUE(ring.has_whole_slot());
  EXPECT_EQ(drained(), std::vector<std::uint64_t>{101});
  EXPECT_FALSE(ring.skip_unwhole()) << "nothing taken past the tail";

  // The abandoned slot's thread writes it after all: its slot's next turn
  // (number abandoned + capacity) must not take that for whole.
  recorder.fill(abandoned, 666, 0);
  for (std::uint64_t hit = 2; hit < small_capacity; ++hit) recorder.record(hit, 0);
  EXPECT_EQ(drained(), (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(ring.has_whole_slot());
  recorder.record(8, 0);
  EXPECT_EQ(drained(), std::vector<std::uint64_t>{8});
}

TEST_F(UnwholeSlot, SkippingIsRefusedForAWholeSlot) {
  recorder.record(1, 0);
  EXPECT_FALSE(ring.skip_unwhole());
  EXPECT_EQ(drained(), std::vector<std::uint64_t>{1});
}

TEST_F(UnwholeSlot, SkippingWakesAWriterWaitingBehindIt) {
  recorder.take();
  for (std::uint64_t hit = 1; hit < small_capacity; ++hit) recorder.record(hit, 0);
  std::jthread late([&] { recorder.record(small_capacity, 0); });
  auto sleepers = shared_word<std::uint32_t>(ring.base(), hit_ring::sleepers_offset);
  while (sleepers.load() == 0) std::this_thread::yield();

  ASSERT_TRUE(ring.skip_unwhole());
  late.join();
  EXPECT_EQ(drained(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(HitRing, MapRefusesWhatCannotBeARing) {
  HitRing ring = HitRing::create(small_capacity);
  struct Case {
    const char* what;
    int fd;
    std::uint64_t capacity;
  } cases[] = {
      {"no slots", ring.fd(), 0},
      {"not a power of two", ring.fd(), 6},
      {"object too small", ring.fd(), 2 * small_capacity},
      {"no object", -1, small_capacity},
  };
  for (const Case& each : cases) {
    EXPECT_THROW(HitRing::map(each.fd, each.capacity), std::system_error) << each.what;
  }
  EXPECT_THROW(HitRing::create(3), std::system_error);
}

TEST(HitRing, MovedRingKeepsItsMapping) {
  HitRing ring = HitRing::create(small_capacity);
  std::byte* base = ring.base();
  HitRing moved = std::move(ring);
  EXPECT_EQ(moved.base(), base);
  EXPECT_EQ(ring.base(), nullptr);
  ring = std::move(moved);
  Recorder(ring.base(), small_capacity).record(5, 0);
  EXPECT_EQ(ring.drain([](const Slot& slot) { EXPECT_EQ(slot.address, 5u); }), 1u);
}

// The scheduling state of process `pid` ('S': asleep, e.g. in a futex wait).
char state_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// A sleeper is woken in a drain's turn: drains of every whole slot, and
// drains of one slot at a time (which wake it only once a quarter of the ring
// is free, or the slot at the tail is its own, not written yet).
class WokenWriter : public ::testing::TestWithParam<std::uint64_t> {};

INSTANTIATE_TEST_SUITE_P(DrainSizes, WokenWriter, ::testing::Values(~std::uint64_t{0}, 1));

TEST_P(WokenWriter, AWriterInAnotherProcessIsWokenWhenTheRingDrains) {
  constexpr std::uint64_t hits = 400;
  const std::uint64_t most = GetParam();
  HitRing ring = HitRing::create(small_capacity);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program's own mapping of the object.
    void* base = ::mmap(nullptr, hit_ring::bytes_for(small_capacity), PROT_READ | PROT_WRITE,
                        MAP_SHARED, ring.fd(), 0);
    if (base == MAP_FAILED) ::_exit(2);
    Recorder recorder(static_cast<std::byte*>(base), small_capacity);
    for (std::uint64_t hit = 0; hit < hits; ++hit) recorder.record(hit, 0);
    ::_exit(0);
  }
  // Each round waits until the child is asleep on the full ring, so that only
  // the drain's wake lets it go on.
  HitChecker checker(1);
  auto sleepers = shared_word<std::uint32_t>(ring.base(), hit_ring::sleepers_offset);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::uint64_t rounds_asleep = 0;
  while (checker.slots() < hits && std::chrono::steady_clock::now() < give_up) {
    if (sleepers.load() != 0 && state_of(child) == 'S') {
      ++rounds_asleep;
    } else if (ring.taken() < hits) {
      std::this_thread::yield();
      continue;
    }
    ring.drain(std::ref(checker), most);
  }
  if (checker.slots() < hits) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(checker.per_writer(), std::vector<std::uint64_t>{hits});
  EXPECT_GT(rounds_asleep, 0u);
}

}  // namespace
}  // namespace brenk
