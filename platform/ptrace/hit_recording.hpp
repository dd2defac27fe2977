// Hits recorded inside the program: the shared ring, the stubs that fill it,
// and the way back from a slot to a hit as the kernel reports it.
//
// Set up once per image: a memfd made by the program (by calls the debugger
// makes it make) is mapped in the program near its image and in the host; an
// area for the recorder and the stubs is mapped next to it. Code far from the
// image (shared libraries, near the dynamic linker) gets an area of its own,
// with a recorder and a mapping of the same ring: one ring, one order. Both stay mapped
// in the program after a detach (a signal frame may still return into a
// stub), unused: every patch is gone then.
//
// A slot names its thread by the thread pointer (%fs:0). The debugger learns
// each thread's pointer when it sees the thread stopped (its fs base); a
// pointer not learned yet belongs to the one thread whose pointer is unknown,
// if there is exactly one, else to the process's leader. A thread without
// thread-local storage (fs base 0, as a static program before its C library
// set it up) faults on the load; the debugger answers the load for it with its
// thread id (see answer_thread_pointer_fault).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ptrace/hit_ring.hpp"
#include "ptrace/hit_stub.hpp"
#include "ptrace/process_memory.hpp"
#include "ptrace/remote_address.hpp"
#include "ptrace/tsc_clock.hpp"
#include "ptrace/work_parts.hpp"

namespace brenk {

// A recorded hit, as the debugger reports it.
struct RecordedHit {
  RemoteAddress address;
  pid_t thread;
  std::int64_t realtime_ns;
};

class HitRecording {
 public:
  // Sets up the ring (`capacity` slots) and room for `stubs` stubs in the
  // stopped 64-bit process, by calls the thread `tid` makes at our syscall
  // instruction `site`, within reach of the image at `image_low`, and, where
  // room is found, an area within reach of each of `also_near`. nullopt,
  // with the reason in `why_not`, when the first cannot be done.
  static std::optional<HitRecording> set_up(pid_t tid, const ProcessMemory& memory,
                                            RemoteAddress site, std::uint64_t image_low,
                                            const std::vector<std::uint64_t>& also_near,
                                            std::size_t stubs, std::uint64_t capacity,
                                            TscClock clock, std::string& why_not);

  // What works out how many bytes of a block a patch may cover
  // (HitStubWriter::cover_ends).
  const HitStubWriter& stub_writer() const { return *writer_; }
  // Writes the stub of the block at `block` that runs its first `cover` bytes
  // (one of cover_ends()) in the area within reach of it, and answers where
  // it lies; nullopt when it cannot be written, no area is near or no room
  // is left. Its branches are aimed by `aim`.
  // `known`: the block's first instructions as the walk over it found them
  // (HitStubWriter::write_into).
  std::optional<RemoteAddress> write_stub(RemoteAddress block,
                                          std::span<const std::uint8_t> original, std::size_t cover,
                                          const ProcessMemory& memory, const BranchAim& aim = {},
                                          std::span<const StubInstruction> known = {});
  // One stub of a batch (write_stubs): the block's, running its first
  // `cover` bytes, or its first `fallback_cover` (0: none) where those cannot
  // be run.
  struct StubAsked {
    RemoteAddress block;
    std::span<const std::uint8_t> original;
    std::size_t cover;
    std::size_t fallback_cover;
    std::span<const StubInstruction> known;
  };
  struct StubMade {
    std::optional<RemoteAddress> at;  // nullopt: none could be written
    bool whole = false;               // with its cover, not the fallback
  };
  // Writes the `count` stubs asked for (`asked(i)`, asked from every thread
  // at once) as write_stub() would one after another
  // (the fallback cover tried where the cover fails): the same bytes at the
  // same places, but made by the threads of `parts` at once, part p with
  // `writers[p]`. Only while stubs are held: each part writes its stubs
  // into the process itself meanwhile. Each stub is made twice: once
  // anywhere, for its length, and once where those lengths place it; a stub
  // whose length differs there (an operand out of reach) and those after it
  // are written one by one, held, what the parts wrote of them cleared. `aim` is asked from every thread at once and must
  // only look; `on_aimed` hears, in order and from this thread, of each
  // target that write_stub() would have had `aim` aim a branch at.
  std::vector<StubMade> write_stubs(std::size_t count,
                                    const std::function<StubAsked(std::size_t)>& asked,
                                    const ProcessMemory& memory, const WorkParts& parts,
                                    std::span<const HitStubWriter* const> writers,
                                    const BranchAim& aim,
                                    const std::function<void(std::uint64_t)>& on_aimed);
  // The same for the entry stub of the trap at `block` (see block_entry.hpp).
  std::optional<RemoteAddress> write_entry_stub(RemoteAddress block,
                                                std::span<const std::uint8_t> original,
                                                std::size_t cover, const ProcessMemory& memory,
                                                const BranchAim& aim = {});
  // Stubs written from now on are kept here until write_held_stubs() writes
  // them to the process at once (one write instead of one a stub). Only
  // while every thread is stopped: nothing may run a held stub.
  // Room is made for `expected` stubs at once.
  void hold_stubs(std::size_t expected = 0);
  // Writes the stubs held since hold_stubs(); false when that failed.
  bool write_held_stubs(const ProcessMemory& memory);
  // Where a thread that trapped at the patched block start `block` goes on:
  // the copies of its displaced instructions in its stub (the hit is reported
  // by the trap). nullopt when the block has no stub.
  std::optional<RemoteAddress> copies_of(RemoteAddress block) const;

  // `pc` lies in the recorder or a stub.
  bool holds(RemoteAddress pc) const { return area_holding(pc) != nullptr; }
  // The instruction of the program's code that a thread at `pc` in a stub
  // stands at: the start of a displaced instruction's copy, or the jump back.
  // nullopt elsewhere (in the recorder, before the copies, inside a branch's
  // emulation): the thread must run on.
  std::optional<RemoteAddress> origin_of(RemoteAddress pc) const;

  // A thread at `pc` faulted on loading its thread pointer (it has no
  // thread-local storage): answers the registers' new rax and pc, which name
  // the thread by `tid` and go on after the load. nullopt for any other pc.
  std::optional<std::pair<std::uint64_t, RemoteAddress>> answer_thread_pointer_fault(
      RemoteAddress pc, pid_t tid) const;

  // The thread `tid` has the fs base `fs_base` (0: none yet).
  void learn_thread(pid_t tid, std::uint64_t fs_base);
  void forget_thread(pid_t tid);

  // The process's threads now (asked only for a pointer not learned yet).
  using ThreadList = std::function<std::vector<pid_t>()>;
  // Hands each whole slot (at most `most`) to `on_hit`, in ring order;
  // `leader` is the process. Answers how many.
  template <class OnHit>
  std::size_t drain(OnHit&& on_hit, const ThreadList& threads, pid_t leader,
                    std::uint64_t most = ~std::uint64_t{0}) {
    // In locals: what `on_hit` stores could otherwise be these members, and
    // each slot would read them again.
    const TscClock clock = clock_;
    std::uint64_t last_pointer = last_pointer_;
    pid_t last_thread = last_thread_;
    return ring_.drain(
        [&](const hit_ring::Slot& slot) {
          // Hits come in runs of one thread: most need no look-up.
          pid_t thread = last_thread;
          if (slot.thread_pointer != last_pointer || last_pointer == 0) {
            thread = thread_of(slot.thread_pointer, threads, leader);
            last_pointer = last_pointer_;
            last_thread = last_thread_;
          }
          on_hit(RecordedHit{RemoteAddress{slot.address}, thread, clock.realtime_ns(slot.tsc)});
        },
        most);
  }
  // Every hit whole now, taken before this call (slots taken meanwhile by
  // threads that run on are left for later).
  template <class OnHit>
  std::size_t drain_until_now(OnHit&& on_hit, const ThreadList& threads, pid_t leader) {
    const std::uint64_t now = ring_.taken();
    std::size_t n = 0;
    while (ring_.handed_back() < now) {
      const std::size_t got = drain(on_hit, threads, leader, now - ring_.handed_back());
      if (got == 0) break;
      n += got;
    }
    return n;
  }
  // The process has ended: slots taken but never written are passed over.
  template <class OnHit>
  std::size_t drain_to_end(OnHit&& on_hit, const ThreadList& threads, pid_t leader) {
    std::size_t n = 0;
    for (;;) {
      n += drain(on_hit, threads, leader);
      if (!ring_.skip_unwhole()) return n;
    }
  }
  bool has_hits() const { return ring_.has_whole_slot(); }
  // Whether `count` hits (or a full ring of them, when it holds fewer) are
  // most likely whole, found by looking at the last of them only.
  bool has_hits(std::uint64_t count) const {
    return ring_.has_whole_slot_at(count < ring_.capacity() ? count : ring_.capacity());
  }
  std::uint64_t recorded() const { return ring_.handed_back(); }

  HitRecording(HitRecording&&) = default;
  HitRecording& operator=(HitRecording&&) = default;

  // A time stamp counter reading as the real-time clock's nanoseconds.
  std::int64_t realtime_ns(std::uint64_t tsc) const { return clock_.realtime_ns(tsc); }
  void refine_clock() { clock_.refine(); }

 private:
  HitRecording(HitRing ring, TscClock clock)
      : ring_(std::move(ring)),
        clock_(clock),
        writer_(std::make_unique<HitStubWriter>()) {}

  // The thread of `pointer`, looked up (drain() looks at the last one first).
  pid_t thread_of(std::uint64_t pointer, const ThreadList& threads, pid_t leader) {
    if (auto it = threads_by_pointer_.find(pointer); it != threads_by_pointer_.end()) {
      last_pointer_ = pointer;
      last_thread_ = it->second;
      return it->second;
    }
    return thread_of_unknown(pointer, threads, leader);
  }
  pid_t thread_of_unknown(std::uint64_t pointer, const ThreadList& threads, pid_t leader);

  // One stub: where it lies, its block, its length, where its copies of the
  // block's instructions begin, and its boundaries (offset in the stub,
  // offset in the block): boundaries_[first_boundary, + boundary_count).
  struct StubPlace {
    RemoteAddress at;
    RemoteAddress block;
    std::uint32_t size;
    std::uint32_t copies_at;
    std::size_t first_boundary;
    std::uint32_t boundary_count;
  };

  struct HeldRun {
    RemoteAddress at;
    std::vector<std::uint8_t> bytes;
  };
  // The recorder, then the stubs, in an area of the program's memory.
  struct Area {
    RemoteAddress base;
    std::uint64_t size;
    std::uint64_t used = 0;
    // The held stubs' bytes, the gaps between them int3, in runs.
    std::vector<HeldRun> held;
    // In address order: each stub is written past the one before.
    std::vector<StubPlace> stubs;
  };
  const Area* area_holding(RemoteAddress pc) const;
  Area* area_near(RemoteAddress block);
  // Writes the stub that `make(stub, at, recorder)` makes into `stub` (false
  // when it cannot) in the area near `block`; `patched`: the stub of a patch,
  // whose copies a trap there runs.
  template <class Make>
  std::optional<RemoteAddress> place_stub(RemoteAddress block, const ProcessMemory& memory,
                                          bool patched, Make&& make);
  // Takes the stub of `block` whose code (`size` bytes, its copies at
  // `copies_at`, its boundaries as HitStub's) lies at the end of `area`,
  // written or held, into the area's stubs. `patched`: see place_stub.
  void note_stub(Area& area, RemoteAddress block, std::size_t size, std::size_t copies_at,
                 std::span<const std::pair<std::uint32_t, std::uint32_t>> boundaries,
                 bool patched);

  std::vector<Area> areas_;
  bool holding_ = false;
  bool held_write_failed_ = false;  // by write_stubs, while holding
  HitRing ring_;
  TscClock clock_;
  std::unique_ptr<HitStubWriter> writer_;
  HitStub stub_;  // the stub being placed, its vectors reused
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stub_boundaries_;  // its boundaries
  std::vector<std::pair<std::uint32_t, std::uint32_t>> boundaries_;
  // (block, the copies in its latest stub), sorted by block when looked up.
  mutable std::vector<std::pair<RemoteAddress, RemoteAddress>> copies_;
  mutable bool copies_sorted_ = true;
  std::unordered_map<std::uint64_t, pid_t> threads_by_pointer_;
  // The last pointer thread_of found in threads_by_pointer_, and its thread;
  // forgotten whenever that map changes.
  std::uint64_t last_pointer_ = 0;
  pid_t last_thread_ = 0;
  std::unordered_map<pid_t, std::uint64_t> pointers_by_thread_;
};

}  // namespace brenk
