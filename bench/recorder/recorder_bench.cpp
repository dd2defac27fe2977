// One hit recorded inside the program, as a block's stub records it: the
// shared recorder called in a loop on a ring in this process, against the
// time stamp counter read alone (the floor of any hit that carries its time).
// The ring is handed back every 16,384 hits, as the host does, by this same
// thread, so the figure is the recorder's own cost without another core.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <x86intrin.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ptrace/hit_ring_layout.hpp"
#include "ptrace/hit_stub.hpp"

namespace {

using namespace brenk;

constexpr std::uint64_t capacity = std::uint64_t{1} << 18;
constexpr std::uint64_t hand_back_every = 16384;

// A ring, the recorder after it and a caller that does what a stub does
// before and after the call: keep rax, name the block in it, call.
class RecorderArena {
 public:
  RecorderArena() {
    const std::uint64_t ring_bytes = hit_ring::bytes_for(capacity);
    size_ = ring_bytes + 2 * 4096;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<std::uint8_t*>(p);
    const auto ring = reinterpret_cast<std::uint64_t>(base_);
    const std::uint64_t recorder = ring + ring_bytes;
    const std::vector<std::uint8_t> code = HitRecorder::code(recorder, ring, capacity);
    std::memcpy(base_ + ring_bytes, code.data(), code.size());
    const std::uint64_t caller = recorder + 4096;
    std::uint8_t call[] = {0x50,                                // push rax
                           0x48, 0xB8, 1, 0, 0, 0, 0, 0, 0, 0,  // mov rax, block
                           0xE8, 0,    0, 0, 0,                 // call recorder
                           0x58, 0xC3};                         // pop rax; ret
    const auto rel = static_cast<std::int32_t>(recorder - (caller + 16));
    std::memcpy(call + 12, &rel, 4);
    std::memcpy(base_ + ring_bytes + 4096, call, sizeof call);
    hit_ = reinterpret_cast<void (*)()>(caller);
  }
  ~RecorderArena() { munmap(base_, size_); }
  RecorderArena(const RecorderArena&) = delete;
  RecorderArena& operator=(const RecorderArena&) = delete;

  void hit() const { hit_(); }
  void hand_back(std::uint64_t tail) {
    std::memcpy(base_ + hit_ring::tail_offset, &tail, sizeof tail);
  }

 private:
  std::uint8_t* base_;
  std::size_t size_;
  void (*hit_)();
};

void BM_RecordedHit(benchmark::State& state) {
  RecorderArena arena;
  std::uint64_t n = 0;
  for (auto _ : state) {
    arena.hit();
    if (++n % hand_back_every == 0) arena.hand_back(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordedHit);

void BM_CounterRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(__rdtsc());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CounterRead);

}  // namespace

BENCHMARK_MAIN();
