// The code that records hits inside the program. A patched block start holds
// a 5-byte jump to a stub of its own:
//
//   lea rsp,[rsp-128]        ; step over the red zone
//   push rax
//   mov rax, BLOCK           ; the block's runtime address
//   call recorder            ; one routine shared by every stub
//   pop rax
//   lea rsp,[rsp+128]
//   <the displaced instructions, relocated>
//   jmp BLOCK + covered      ; unless the last of them went elsewhere
//
// The recorder keeps every register and the flags, takes a slot of the shared
// hit ring with one atomic add, and writes the address, the time stamp counter
// and the thread pointer into it (see hit_ring_layout.hpp); on a full ring it
// sleeps on a futex until the host hands slots back.
//
// A block start takes a patch only when that is safe: the bytes the jump
// covers are whole instructions of that one block (only the last may branch,
// call or return, so every return address stays in the program's own code),
// no other block start lies among them, and each relocates without change of
// meaning. Past an unconditional jump or a return, the padding that follows
// (nops, int3) up to the next block start may be covered too: nothing runs it.
//
// A block too short for the jump takes a 2-byte `jmp rel8` instead, to a hop:
// a 5-byte jump to its stub, written into the covered bytes of a nearby patch
// past its own jump, which nothing runs any more. Anything else stays an int3
// trap; the branches that lead to such a trap may go through a stub of its
// own instead, behind a gate (see block_entry.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ptrace/cover_ends.hpp"
#include "ptrace/instruction_relocation.hpp"
#include "ptrace/patch_jumps.hpp"
#include "ptrace/x86_decoder.hpp"

namespace brenk {


// The shared recording routine.
struct HitRecorder {
  // Its code, placed at `at`, for the ring mapped at `ring` with `capacity`
  // slots (a power of two below 2^31); both within ±2 GB of `at`.
  static std::vector<std::uint8_t> code(std::uint64_t at, std::uint64_t ring,
                                        std::uint64_t capacity);
  // Where in the code the thread pointer is loaded from %fs:0: a thread without
  // thread-local storage faults there (the debugger then answers for it).
  static const std::size_t thread_pointer_load;
  static const std::size_t thread_pointer_load_size;
};

struct HitStub {
  std::size_t covered = 0;          // bytes of whole instructions the jump displaces
  std::vector<std::uint8_t> code;   // the stub
  std::size_t copies_at = 0;        // where in `code` the displaced instructions begin
  // Where each displaced instruction begins in `code`, with its offset from
  // the block start (and where the jump back begins, with `covered`); a
  // thread standing there stands at that instruction of the program.
  std::vector<std::pair<std::size_t, std::size_t>> boundaries;
};

// Where a relative branch or call copied into a stub goes instead of its own
// target (an entry stub, see block_entry.hpp); nullopt: to its own.
using BranchAim = std::function<std::optional<std::uint64_t>(std::uint64_t target)>;

using NearJump = std::array<std::uint8_t, patch_jump_size>;
// `jmp to` placed at `from`; nullopt when out of reach.
std::optional<NearJump> near_jump(std::uint64_t from, std::uint64_t to);
// `jmp rel8 to` placed at `from`; nullopt when out of reach.
std::optional<std::array<std::uint8_t, short_jump_size>> short_jump(std::uint64_t from,
                                                                    std::uint64_t to);

// One instruction of a block as the walk over the block found it, with
// what its stub needs of it: arming decodes each instruction once.
struct StubInstruction {
  PreparedMove move;      // its size always; the rest when `movable`
  std::uint8_t flow = 0;  // how it goes on (the Flow of hit_stub.cpp)
  bool aimable = false;   // a relative branch or call: `move.target` may be aimed elsewhere
  bool movable = false;   // it can run elsewhere
};

// A walk over a block's bytes that may stop at an end and go on later.
struct CoverWalk {
  CoverEnds ends;
  std::uint8_t offset = 0;    // where it goes on
  bool past_the_end = false;  // after an unconditional jump or a return
  bool done = false;          // nothing more to find
};

class HitStubWriter {
 public:
  // Throws std::runtime_error when Capstone cannot be set up.
  HitStubWriter() = default;

  // How many bytes from the block start at `block` a patch may cover, each
  // answer ending a safe run (see above): empty when none. `bytes` are the
  // program's bytes from the block start on (as many as are readable; ends
  // past CoverEnds::most are left off); `starts` are the other known block
  // starts nearby, in any order.
  CoverEnds cover_ends(std::uint64_t block, std::span<const std::uint8_t> bytes,
                       std::span<const std::uint64_t> starts) const;
  // The same walk, in steps: goes on from where `walk` stopped until it has
  // found an end of at least `through` or is done. With `instructions`, each
  // instruction it passes whose end it found is appended there, for write().
  void walk_cover(std::uint64_t block, std::span<const std::uint8_t> bytes,
                  std::span<const std::uint64_t> starts, std::size_t through, CoverWalk& walk,
                  std::vector<StubInstruction>* instructions = nullptr) const;

  // The stub for the block at `block`, placed at `at`, calling the recorder at
  // `recorder`, that runs the `cover` bytes (one of cover_ends()) relocated,
  // its branches aimed by `aim`. nullopt when an instruction does not
  // relocate there.
  std::optional<HitStub> write(std::uint64_t block, std::span<const std::uint8_t> bytes,
                               std::uint64_t at, std::uint64_t recorder, std::size_t cover,
                               const BranchAim& aim = {}) const;
  // The same into `out` (its vectors reused), with the block's first
  // instructions as walk_cover() found them in `known`, decoding only those
  // past them; false where write() answers nullopt.
  bool write_into(HitStub& out, std::uint64_t block, std::span<const std::uint8_t> bytes,
                  std::span<const StubInstruction> known, std::uint64_t at, std::uint64_t recorder,
                  std::size_t cover, const BranchAim& aim = {}) const;
  // The same stub as the entry stub of the block (see block_entry.hpp): the
  // gate, open, and the jump back to the block, first.
  std::optional<HitStub> write_entry(std::uint64_t block, std::span<const std::uint8_t> bytes,
                                     std::uint64_t at, std::uint64_t recorder, std::size_t cover,
                                     const BranchAim& aim = {}) const;

  // The most bytes a stub may take.
  static constexpr std::size_t max_stub_size = 192;

 private:
  // How an instruction of Capstone's id `id` goes on (1 + a value of the Flow
  // of hit_stub.cpp): the first time the id is met, the instruction at the
  // start of `bytes`, placed at `address`, is decoded again with details to
  // tell it (or `detailed` is asked, when it is that instruction decoded with
  // details). The walk over a block need not decode with details.
  std::uint8_t flow_of_id(unsigned id, std::span<const std::uint8_t> bytes, std::uint64_t address,
                          const cs_insn* detailed = nullptr) const;
  // What a stub needs of the instruction `insn` (decoded with details) of `bytes`.
  StubInstruction describe(const cs_insn& insn, std::span<const std::uint8_t> bytes) const;

  X86Decoder decoder_;
  X86Decoder brief_decoder_{false};
  InstructionRelocator relocator_;
  // Per instruction id: 0 not known yet, else 1 + its Flow.
  mutable std::vector<std::uint8_t> flow_by_id_;
  mutable Relocation moved_;  // each instruction's, its code reused
};

}  // namespace brenk
