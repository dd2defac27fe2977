// What the debugger armed in the program's image: its breakpoints, the
// scratch area where their displaced instructions run out of line, and the
// recording of hits inside the program (patches, stubs and the hit ring). An
// exec takes them all away with the image.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/debugger.hpp"
#include "ptrace/breakpoint_table.hpp"
#include "ptrace/fresh_array.hpp"
#include "ptrace/hit_recording.hpp"
#include "ptrace/module_map.hpp"
#include "ptrace/out_of_line_code.hpp"
#include "ptrace/patch_plan.hpp"
#include "ptrace/process_memory.hpp"
#include "ptrace/relative_branch.hpp"
#include "ptrace/remote_address.hpp"
#include "ptrace/remote_syscall.hpp"

namespace brenk {

class ArmedImage {
 public:
  // The image behind `memory`, its modules where `modules` says; `wide`: a
  // 64-bit process. No breakpoint armed yet.
  ArmedImage(ProcessMemory memory, ModuleMap modules, bool wide)
      : breakpoints_(std::move(memory)), modules_(std::move(modules)), wide_(wide) {}

  // Arms `breakpoints` (database addresses); one that cannot be armed stays
  // unarmed, one in a library that is not mapped waits for it. In a 64-bit process, then maps the
  // scratch area near the image by calls the stopped thread `tid` makes, every other thread
  // stopped; without room, every breakpoint is stepped over in place.
  void arm(pid_t tid, const std::vector<ea_t>& breakpoints);

  // How hits are to be recorded inside the program.
  struct RecordingPlan {
    std::uint64_t capacity;  // slots of the hit ring
    TscClock clock;
    // The pcs of the process's stopped threads: a patch must not cover one.
    std::vector<RemoteAddress> thread_pcs;
    // Where code far from the image will lie (the libraries, near the
    // dynamic linker): stubs are made room for there too.
    std::vector<std::uint64_t> also_near = {};
  };
  // After arm(): turns every breakpoint that can take one into a patch (see
  // hit_stub.hpp), by calls the stopped thread `tid` makes, every other
  // thread stopped. Answers why none could be made, or "" when they could.
  std::string record_hits(pid_t tid, const RecordingPlan& plan);
  // Turns the traps at `blocks` into patches where safe; every thread is
  // stopped, at `thread_pcs`. Needs record_hits() to have set up the recording.
  void patch(std::vector<RemoteAddress> blocks, const std::vector<RemoteAddress>& thread_pcs);
  HitRecording* recording() { return recording_ ? &*recording_ : nullptr; }
  // Database addresses that code the database does not hold may jump to
  // (ascending): a patch covers none of them but at its start.
  void set_stray_targets(std::vector<ea_t> targets) { stray_targets_ = std::move(targets); }
  // The database addresses of the instructions that refer to a block start
  // (jumps, branches, calls, and others): a trap reached by direct branches
  // gets a stub of its own that they are pointed at (see block_entry.hpp).
  using References = std::function<std::vector<ea_t>(ea_t)>;
  void set_references(References references) { references_ = std::move(references); }

  BreakpointTable& breakpoints() { return breakpoints_; }
  const BreakpointTable& breakpoints() const { return breakpoints_; }
  // The scratch area; null in a 32-bit process, and when no room could be made.
  OutOfLineCode* out_of_line() { return out_of_line_ ? &*out_of_line_ : nullptr; }
  bool has_scratch_area() const { return out_of_line_.has_value(); }

  // nullopt for an address of a library that is not mapped now.
  std::optional<RemoteAddress> to_runtime(ea_t ea) const { return modules_.to_runtime(ea); }
  ea_t to_database(RemoteAddress at) const { return modules_.to_database(at); }

  // Arms the breakpoint at `ea` as insert_breakpoint does: true when it is
  // armed, or waits in a library that is not mapped now.
  bool insert(ea_t ea);
  // Disarms it, or lets it wait no more.
  void remove(ea_t ea);
  // Takes in the process's mappings (/proc/PID/maps): the breakpoints of
  // libraries mapped since are armed (int3 traps, with every other thread
  // perhaps running), those of libraries gone are forgotten. Answers the
  // libraries mapped since the last look.
  std::vector<std::size_t> follow_libraries(std::string_view maps);
  const ModuleMap& modules() const { return modules_; }

  // The instruction at `at`, as the program wrote it, is a system call.
  bool is_system_call_at(RemoteAddress at) const;

  // Where a remote system call may run now: at our syscall instruction, or
  // (no address) at the thread's own pc while it is the only one of the
  // process's `threads`. None may be made with several threads and no scratch
  // area (always so in a 32-bit process).
  std::optional<RemoteCallSite> call_site(std::size_t threads) const;

  // Takes the stopped thread `tid` out of the scratch area and the stubs into
  // the program's own code: onto the displaced instruction or the one after
  // it, or by stepping through the rest of a recording or of an emulated call
  // or branch. Signals that come meanwhile are added to `held_back`.
  void leave_scratch(pid_t tid, std::vector<int>& held_back);

 private:
  // Every block of a batch with what a patch may cover (none: no patch), in
  // block order, with its bytes as the program wrote them and how far the
  // walk over them went: at first only up to the least cover of a jump, which
  // is all most blocks need; then, for the blocks near those too short for
  // one, as far as a host's cover may reach.
  struct Walked {
    std::uint32_t first_instruction = 0;  // in its part's instructions
    std::uint8_t instructions = 0;        // the block's first, decoded for its stub
    std::uint8_t length = 0;              // of its bytes, how many could be read
    std::uint8_t offset = 0;              // where the walk goes on
    std::uint8_t part = 0;                // of the walk (see WorkParts)
    bool past_the_end = false;
    bool done = true;
  };
  // Made by the parts of the walk, each its own blocks.
  struct PatchCandidates {
    FreshArray<PatchCandidate> candidates;
    FreshArray<Walked> walks;
    FreshArray<std::uint8_t> originals;  // planned bytes for each block
    // The first instructions of the blocks, those of each part of the walk apart.
    std::vector<std::vector<StubInstruction>> instructions;
    std::span<const std::uint8_t> original(std::size_t index) const;
    std::span<const StubInstruction> first_instructions(std::size_t index) const;
  };
  // Walks the blocks [from, to) of `out` (made with their addresses), part
  // `part` of the batch, with `writer` up to the least cover of a jump, their
  // first instructions kept in the part's instructions; `in_order`: every
  // breakpoint address, ascending; `strays`: where unknown code may jump,
  // ascending. Only reads the table and the memory, so the parts of a batch
  // may be walked at once, each with a writer of its own.
  void plan_candidates(std::size_t from, std::size_t to, std::size_t part,
                       const std::vector<RemoteAddress>& in_order,
                       const std::vector<RemoteAddress>& strays, const HitStubWriter& writer,
                       PatchCandidates& out) const;
  // Walks on over the blocks [from, to) of `out` that `more` marks (null:
  // every one), as far as a host's cover may reach.
  void walk_on(std::size_t from, std::size_t to, const std::vector<bool>* more,
               const std::vector<RemoteAddress>& in_order, const std::vector<RemoteAddress>& strays,
               const HitStubWriter& writer, PatchCandidates& out) const;
  // The other block starts (and stray targets) up to planned_bytes past `at`;
  // `cursor`: see BreakpointTable::first_in_order.
  void starts_near(RemoteAddress at, const std::vector<RemoteAddress>& in_order,
                   const std::vector<RemoteAddress>& strays, std::size_t& cursor,
                   std::vector<std::uint64_t>& out) const;
  // Writes the stubs and jumps of `plan`: the 5-byte jumps' stubs made by
  // the threads of a split of them, each with its writer of `writers` (one
  // for each part of the walk); their branches aimed by `aim`, which only
  // looks, and `on_aimed` told of where it aimed them.
  void write_patches(const PatchPlan& plan, const PatchCandidates& walked,
                     std::span<const HitStubWriter* const> writers, const BranchAim& aim,
                     const std::function<void(std::uint64_t)>& on_aimed);
  // A direct branch of the program to a trap.
  struct BranchToTrap {
    RemoteAddress at;
    RelativeBranch branch;
  };
  // A trap given an entry stub, and the program's branches to it.
  using TrapEntry = std::pair<RemoteAddress, std::vector<BranchToTrap>>;
  // Writes (held, as the patches' stubs) the entry stubs of the traps among
  // the `walked` blocks that `plan` leaves out and that direct branches lead
  // to; the plan's covers take in short branches to them where they can (the
  // walks over the blocks before them go on as far as needed for that).
  // Answers the traps given one, with their branches, to be retargeted once
  // the stubs are in place.
  std::vector<TrapEntry> write_entry_stubs(PatchCandidates& walked, PatchPlan& plan,
                                           const std::vector<RemoteAddress>& in_order,
                                           const std::vector<RemoteAddress>& strays);
  // The direct branches to the trap at `block`.
  std::vector<BranchToTrap> branches_to(RemoteAddress block) const;
  // Points the program's wide branches in `branches` at the entry stub of
  // `block`, where nothing of ours, no thread and no stray target lies in them.
  void retarget_branches(RemoteAddress block, std::span<const BranchToTrap> branches,
                         std::span<const RemoteAddress> strays,
                         const std::vector<RemoteAddress>& thread_pcs);
  BreakpointTable breakpoints_;
  std::optional<OutOfLineCode> out_of_line_;
  std::optional<HitRecording> recording_;
  ModuleMap modules_;
  std::vector<ea_t> stray_targets_;
  References references_;
  bool wide_;
};

// `at` as the decision log shows it: a database address while there is an image.
inline unsigned long long log_address(const std::optional<ArmedImage>& image, RemoteAddress at) {
  return image ? image->to_database(at) : at.value;
}

}  // namespace brenk
