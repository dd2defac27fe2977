// Stubs run in this very process: small functions are patched at a block
// start and called; they must answer as unpatched, and the ring must hold
// their hits.
#include "ptrace/hit_stub.hpp"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "ptrace/block_entry.hpp"
#include "ptrace/hit_ring_layout.hpp"

namespace brenk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One read-write-execute region: the function under test, the recorder, the
// stub and the ring, all within reach of each other.
class Arena {
 public:
  explicit Arena(std::uint64_t capacity) : capacity_(capacity) {
    size_ = 3 * 4096 + hit_ring::bytes_for(capacity);
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<std::uint8_t*>(p);
    Bytes recorder = HitRecorder::code(address(recorder_at), address(ring_at), capacity);
    std::memcpy(base_ + recorder_at, recorder.data(), recorder.size());
  }
  ~Arena() { munmap(base_, size_); }

  std::uint64_t address(std::size_t offset) const {
    return reinterpret_cast<std::uint64_t>(base_) + offset;
  }
  std::uint8_t* at(std::size_t offset) { return base_ + offset; }

  // Places `code` as the function, patches the block at `block` (an offset in
  // it). False when the writer refuses.
  bool load(const Bytes& code, std::size_t block) {
    std::memset(base_ + function_at, 0xCC, 4096);
    std::memcpy(base_ + function_at, code.data(), code.size());
    const std::uint64_t start = address(function_at + block);
    const std::span<const std::uint8_t> bytes(base_ + function_at + block, 64);
    std::vector<std::uint64_t> starts;
    for (std::size_t offset : starts_) starts.push_back(address(function_at + offset));
    const std::size_t cover =
        writer_.cover_ends(start, bytes, starts).first_at_least(patch_jump_size);
    if (cover == 0) return false;
    std::optional<HitStub> stub =
        writer_.write(start, bytes, address(stub_at), address(recorder_at), cover);
    std::optional<NearJump> jump = near_jump(start, address(stub_at));
    if (!stub || !jump) return false;
    std::memcpy(base_ + stub_at, stub->code.data(), stub->code.size());
    std::memcpy(base_ + function_at + block, jump->data(), jump->size());
    return true;
  }
  void add_block_start(std::size_t offset) { starts_.insert(offset); }

  // Places `code` as the function, the entry stub of the block at `block`
  // that runs its first `cover` bytes, and points the branch whose 4-byte
  // displacement lies at `displacement` at the stub. False when the writer refuses.
  bool load_entry(const Bytes& code, std::size_t block, std::size_t cover,
                  std::size_t displacement) {
    std::memset(base_ + function_at, 0xCC, 4096);
    std::memcpy(base_ + function_at, code.data(), code.size());
    const std::uint64_t start = address(function_at + block);
    const std::span<const std::uint8_t> bytes(base_ + function_at + block, 64);
    std::optional<HitStub> stub =
        writer_.write_entry(start, bytes, address(stub_at), address(recorder_at), cover);
    if (!stub) return false;
    std::memcpy(base_ + stub_at, stub->code.data(), stub->code.size());
    const auto rel = static_cast<std::int32_t>(address(stub_at) - address(displacement + 4));
    std::memcpy(base_ + function_at + displacement, &rel, 4);
    return true;
  }
  void set_gate(std::uint8_t displacement) {
    base_[stub_at + entry_gate::byte_offset] = displacement;
  }

  template <class F>
  F function() const {
    return reinterpret_cast<F>(address(function_at));
  }

  hit_ring::Slot& slot(std::uint64_t n) {
    return reinterpret_cast<hit_ring::Slot*>(base_ + ring_at + hit_ring::slots_offset)[n % capacity_];
  }
  std::atomic_ref<std::uint64_t> word64(std::uint64_t offset) {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + ring_at + offset));
  }
  std::atomic_ref<std::uint32_t> word32(std::uint64_t offset) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + ring_at + offset));
  }
  std::uint64_t taken() { return word64(hit_ring::head_offset).load(); }

  // Hands back every whole slot, as the host does; answers how many.
  std::uint64_t drain(std::vector<hit_ring::Slot>& into) {
    std::uint64_t tail = word64(hit_ring::tail_offset).load();
    std::uint64_t n = tail;
    while (std::atomic_ref<std::uint64_t>(slot(n).sequence).load() == n + 1) into.push_back(slot(n++));
    if (n == tail) return 0;
    word64(hit_ring::tail_offset).store(n);
    word32(hit_ring::tail_futex_offset).store(static_cast<std::uint32_t>(n));
    if (word32(hit_ring::sleepers_offset).load() != 0) {
      syscall(SYS_futex, base_ + ring_at + hit_ring::tail_futex_offset, FUTEX_WAKE, INT32_MAX,
              nullptr, nullptr, 0);
    }
    return n - tail;
  }

  static constexpr std::size_t function_at = 0;
  static constexpr std::size_t recorder_at = 4096;
  static constexpr std::size_t stub_at = 4096 + 1024;
  static constexpr std::size_t ring_at = 2 * 4096;

 private:
  std::uint64_t capacity_;
  std::size_t size_;
  std::uint8_t* base_;
  HitStubWriter writer_;
  std::set<std::size_t> starts_;
};

using Fn = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);

TEST(HitStubs, PatchedFunctionsAnswerAsUnpatchedAndRecordTheirHit) {
  struct Case {
    const char* what;
    Bytes code;
    std::size_t block;
    std::uint64_t expected;  // for arguments (1, 2, 3, 4)
  };
  const Case cases[] = {
      // rdi + rsi + rdx + rcx: the registers the recorder uses must be kept.
      {"registers kept",
       {0x48, 0x8D, 0x04, 0x37,  // lea rax, [rdi+rsi]
        0x48, 0x01, 0xD0,        // add rax, rdx
        0x48, 0x01, 0xC8,        // add rax, rcx
        0xC3},
       0, 10},
      // Flags set before the block start decide after it.
      {"flags live across the block start",
       {0x83, 0xFF, 0x05,              // cmp edi, 5
        0xB8, 0x00, 0x00, 0x00, 0x00,  // mov eax, 0   <- block
        0x0F, 0x9C, 0xC0,              // setl al
        0xC3},
       3, 1},
      // Every flag the recorder's arithmetic changes comes back as it was:
      // the answer is CF, PF, AF, ZF, SF and OF as the block start saw them.
      {"overflow, sign and adjust flags kept",
       {0xB8, 0x7F, 0x00, 0x00, 0x00,  // mov eax, 0x7f
        0x04, 0x01,                    // add al, 1: OF, SF, AF
        0xB9, 0x00, 0x00, 0x00, 0x00,  // mov ecx, 0   <- block
        0x9C, 0x58,                    // pushfq; pop rax
        0x25, 0xD5, 0x08, 0x00, 0x00,  // and eax, CF|PF|AF|ZF|SF|OF
        0xC3},
       7, 0x890},
      {"carry, zero and parity flags kept",
       {0xB8, 0xFF, 0x00, 0x00, 0x00,  // mov eax, 0xff
        0x04, 0x01,                    // add al, 1: CF, PF, AF, ZF
        0xB9, 0x00, 0x00, 0x00, 0x00,  // mov ecx, 0   <- block
        0x9C, 0x58,                    // pushfq; pop rax
        0x25, 0xD5, 0x08, 0x00, 0x00,  // and eax, CF|PF|AF|ZF|SF|OF
        0xC3},
       7, 0x55},
      // A value kept in the red zone across the block start.
      {"red zone in use",
       {0x48, 0x89, 0x7C, 0x24, 0xF8,  // mov [rsp-8], rdi
        0xB8, 0x07, 0x00, 0x00, 0x00,  // mov eax, 7   <- block
        0x48, 0x8B, 0x44, 0x24, 0xF8,  // mov rax, [rsp-8]
        0xC3},
       5, 1},
      // A rip-relative operand still reaches its target: the ret.
      {"rip-relative",
       {0x48, 0x8D, 0x05, 0x03, 0x00, 0x00, 0x00,  // lea rax, [rip+3]
        0x0F, 0xB6, 0x00,                          // movzx eax, byte [rax]
        0xC3},
       0, 0xC3},
      // A conditional branch as the last displaced instruction, both ways.
      {"branch last",
       {0x31, 0xC0,                          // xor eax, eax
        0x85, 0xFF,                          // test edi, edi
        0x0F, 0x85, 0x02, 0x00, 0x00, 0x00,  // jne +2 (taken)
        0xFF, 0xC0,                          // inc eax
        0xC3},
       0, 0},
      // The padding after a return or a jump is covered too; nothing runs it.
      {"return, then padding", {0x31, 0xC0, 0xC3, 0x66, 0x90, 0xCC}, 0, 0},
      {"jump, then padding",
       {0xEB, 0x05,                    // jmp +5
        0x0F, 0x1F, 0x40, 0x00, 0x90,  // nop dword [rax]; nop
        0xB8, 0x2A, 0x00, 0x00, 0x00,  // mov eax, 42
        0xC3},
       0, 42},
      // A call as the last displaced instruction returns into the program.
      {"call last",
       {0xE8, 0x04, 0x00, 0x00, 0x00,  // call +4
        0x48, 0xFF, 0xC0,              // inc rax
        0xC3,                          //
        0x48, 0x8D, 0x47, 0x29,        // lea rax, [rdi+41]
        0xC3},
       0, 43},
  };
  for (const Case& c : cases) {
    Arena arena(8);
    ASSERT_TRUE(arena.load(c.code, c.block)) << c.what;
    EXPECT_EQ(arena.function<Fn>()(1, 2, 3, 4), c.expected) << c.what;
    ASSERT_EQ(arena.taken(), 1u) << c.what;
    EXPECT_EQ(arena.slot(0).address, arena.address(c.block)) << c.what;
    EXPECT_EQ(arena.slot(0).thread_pointer, reinterpret_cast<std::uint64_t>(pthread_self()))
        << c.what;
    EXPECT_EQ(arena.slot(0).sequence, 1u) << c.what;
    EXPECT_NE(arena.slot(0).tsc, 0u) << c.what;
  }
}

TEST(HitStubs, AnEntryStubRecordsThroughAnOpenGateOnly) {
  // A `je rel32` pointed at the entry stub of the block it leads to; the
  // block is also reached by falling through (where its int3 would be).
  const Bytes lone_ret = {0x31, 0xC0,                          // xor eax, eax
                          0x85, 0xFF,                          // test edi, edi
                          0x0F, 0x84, 0x05, 0x00, 0x00, 0x00,  // je block
                          0xB8, 0x07, 0x00, 0x00, 0x00,        // mov eax, 7
                          0xC3};                               // block: ret
  Bytes inc_then_ret = lone_ret;
  inc_then_ret.back() = 0xFF;  // block: inc eax; then ret at another block start
  inc_then_ret.insert(inc_then_ret.end(), {0xC0, 0xC3});
  struct Case {
    const char* what;
    const Bytes& code;
    std::size_t cover;
    std::uint64_t argument;
    bool open;
    std::uint64_t expected;
    std::uint64_t hits;
  };
  const Case cases[] = {
      {"ret, through the open gate", lone_ret, 1, 0, true, 0, 1},
      {"ret, through the closed gate", lone_ret, 1, 0, false, 0, 0},
      {"ret, by falling through", lone_ret, 1, 1, true, 7, 0},
      {"inc, then back to the ret", inc_then_ret, 2, 0, true, 1, 1},
      {"inc, through the closed gate", inc_then_ret, 2, 0, false, 1, 0},
      {"inc, by falling through", inc_then_ret, 2, 1, true, 8, 0},
  };
  for (const Case& c : cases) {
    Arena arena(8);
    arena.add_block_start(17);
    ASSERT_TRUE(arena.load_entry(c.code, 15, c.cover, 6)) << c.what;
    if (!c.open) arena.set_gate(entry_gate::closed);
    EXPECT_EQ(arena.function<Fn>()(c.argument, 0, 0, 0), c.expected) << c.what;
    ASSERT_EQ(arena.taken(), c.hits) << c.what;
    if (c.hits) {
      EXPECT_EQ(arena.slot(0).address, arena.address(15)) << c.what;
    }
  }
}

TEST(HitStubs, UnsafeBlockStartsStayTraps) {
  struct Case {
    const char* what;
    Bytes code;
    std::size_t other_start;  // 0: none
  };
  const Case cases[] = {
      {"returns before five bytes, code after", {0x31, 0xC0, 0xC3, 0x31, 0xC0, 0xC3}, 0},
      {"returns before five bytes, a block after the padding", {0x31, 0xC0, 0xC3, 0x90, 0x90, 0x90}, 4},
      {"branches before five bytes", {0x74, 0x02, 0x31, 0xC0, 0x90, 0x90, 0xC3}, 0},
      {"calls before five bytes", {0xFF, 0xD0, 0x48, 0x89, 0xC7, 0xC3}, 0},
      {"another block start inside", {0x31, 0xC0, 0x31, 0xD2, 0x31, 0xC9, 0xC3}, 2},
      {"its own trap", {0xCC, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}, 0},
      {"undecodable", {0x0F, 0x0B, 0x90, 0x90, 0x90, 0x90}, 0},
  };
  for (const Case& c : cases) {
    Arena arena(8);
    if (c.other_start) arena.add_block_start(c.other_start);
    EXPECT_FALSE(arena.load(c.code, 0)) << c.what;
  }
}

TEST(HitStubs, AFullRingMakesThreadsWaitAndLosesNoHit) {
  // Four threads through a ring of four slots, drained meanwhile.
  Arena arena(4);
  ASSERT_TRUE(arena.load({0x48, 0x8D, 0x04, 0x37, 0x48, 0x01, 0xD0, 0xC3}, 0));
  constexpr int threads = 4, calls = 2000;
  std::atomic<int> done = 0;
  std::vector<std::thread> workers;
  std::vector<std::uint64_t> pointers(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      pointers[t] = reinterpret_cast<std::uint64_t>(pthread_self());
      for (int i = 0; i < calls; ++i) {
        if (arena.function<Fn>()(i, 1, 2, 0) != static_cast<std::uint64_t>(i) + 3) std::abort();
      }
      ++done;
    });
  }
  std::vector<hit_ring::Slot> slots;
  while (done < threads || arena.drain(slots) > 0) arena.drain(slots);
  for (std::thread& w : workers) w.join();
  arena.drain(slots);
  ASSERT_EQ(slots.size(), std::size_t{threads * calls});
  std::map<std::uint64_t, int> per_thread;
  for (const hit_ring::Slot& s : slots) ++per_thread[s.thread_pointer];
  for (std::uint64_t p : pointers) EXPECT_EQ(per_thread[p], calls);
}

}  // namespace
}  // namespace brenk
