#include "ptrace/armed_image.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <stdexcept>

#include "ptrace/page_population.hpp"
#include "ptrace/patch_plan.hpp"
#include "ptrace/ptrace_ops.hpp"
#include "ptrace/work_parts.hpp"

namespace brenk {

namespace {

// The scratch area for displaced instructions: 64 bytes a breakpoint, at least
// enough for a few thousand added later.
constexpr std::uint64_t scratch_granule = 1 << 16;
constexpr std::uint64_t min_scratch = 1 << 20;
constexpr std::uint64_t max_scratch = 64 << 20;

// The most instructions a thread runs to leave a copy or a stub: the rest of a
// recording, or of an emulated call or branch.
constexpr int max_steps_out = 200;
// The trap flag of the flags register: single steps.
constexpr unsigned long long trap_flag = 0x100;
// Bytes read at a block start to plan its patch.
constexpr std::size_t planned_bytes = 48;
constexpr std::uint64_t page_size = 4096;
// From this many blocks on, patching reads and writes the code through a
// window over all of them.
constexpr std::size_t window_blocks = 64;
// Blocks that a thread of its own walks at least, to work out what the
// patches may cover; and the most threads that share the walk.
constexpr std::size_t blocks_a_part = 1000;
constexpr std::size_t most_parts = 12;
// The widest window: more than the code of the largest programs.
constexpr std::uint64_t max_window = std::uint64_t{1} << 30;

// Opens windows over the code of `blocks` (sorted), none reaching `limit`:
// one over them all, or, where that range is not all mapped, split at the
// widest gap between blocks, again and again.
void open_windows(const ProcessMemory& memory, std::span<const RemoteAddress> blocks,
                  std::uint64_t limit) {
  if (blocks.empty()) return;
  const std::uint64_t low = blocks.front().value;
  // Past the last block as far as a hop may lie, or to its page's end.
  const std::uint64_t high = std::min(blocks.back().value + planned_bytes + 256, limit);
  // A window is a copy in our memory: blocks far apart (the program and its
  // libraries) take windows of their own.
  if (high - low <= max_window) {
    if (memory.open_window(RemoteAddress{low}, high - low)) return;
    if (high / page_size * page_size > blocks.back().value &&
        memory.open_window(RemoteAddress{low}, high / page_size * page_size - low)) {
      return;
    }
  }
  if (blocks.size() < 2) return;
  std::size_t cut = 1;
  for (std::size_t i = 2; i < blocks.size(); ++i) {
    if (blocks[i].value - blocks[i - 1].value > blocks[cut].value - blocks[cut - 1].value) cut = i;
  }
  open_windows(memory, blocks.first(cut), blocks[cut].value);
  open_windows(memory, blocks.subspan(cut), limit);
}

}  // namespace

void ArmedImage::arm(pid_t tid, const std::vector<ea_t>& breakpoints) {
  std::vector<RemoteAddress> addresses;
  addresses.reserve(breakpoints.size());
  populate_room(addresses, breakpoints.size(), most_parts);
  for (ea_t ea : breakpoints) {
    if (modules_.library_of(ea) >= 0) modules_.add_breakpoint(ea);
    if (std::optional<RemoteAddress> at = to_runtime(ea)) addresses.push_back(*at);
  }
  // An address that cannot hold a breakpoint stays unarmed, as insert_breakpoint
  // would answer for it.
  breakpoints_.insert_many(addresses);

  // Room for the displaced instructions of the breakpoints to come, and our
  // syscall instruction.
  if (!wide_) return;
  std::uint64_t size = std::clamp<std::uint64_t>(
      (64 * (breakpoints.size() + 4096) + scratch_granule - 1) / scratch_granule * scratch_granule,
      min_scratch, max_scratch);
  try {
    if (auto base = map_scratch_near_image(tid, breakpoints_.memory(), size)) {
      if (auto code = OutOfLineCode::create(*base, size, breakpoints_.memory())) {
        out_of_line_.emplace(std::move(*code));
      }
    }
  } catch (const std::runtime_error&) {
    // No room made: every breakpoint is stepped over in place.
  }
}

bool ArmedImage::insert(ea_t ea) {
  if (modules_.library_of(ea) >= 0) modules_.add_breakpoint(ea);
  std::optional<RemoteAddress> at = to_runtime(ea);
  return !at || breakpoints_.insert(*at);
}

void ArmedImage::remove(ea_t ea) {
  if (modules_.library_of(ea) >= 0) modules_.remove_breakpoint(ea);
  if (std::optional<RemoteAddress> at = to_runtime(ea)) breakpoints_.remove(*at);
}

std::vector<std::size_t> ArmedImage::follow_libraries(std::string_view maps) {
  ModuleMap::Changes changes = modules_.follow(maps);
  for (const auto& [from, to] : changes.gone) {
    breakpoints_.forget(from, to);
    if (out_of_line_) out_of_line_->forget(from, to);
  }
  std::vector<RemoteAddress> addresses;
  addresses.reserve(changes.to_arm.size());
  for (ea_t ea : changes.to_arm) {
    if (std::optional<RemoteAddress> at = to_runtime(ea)) addresses.push_back(*at);
  }
  breakpoints_.insert_many(addresses);
  return changes.mapped;
}

std::string ArmedImage::record_hits(pid_t tid, const RecordingPlan& plan) {
  if (!wide_) return "a 32-bit program";
  if (!out_of_line_) return "no room near the program";
  std::vector<RemoteAddress> blocks = breakpoints_.present_in_order();
  // The image's lowest mapped address is what the stubs must reach; the
  // breakpoints lie in the image.
  const std::uint64_t near = blocks.empty()
                                 ? out_of_line_->base().value + out_of_line_->size()
                                 : std::min_element(blocks.begin(), blocks.end())->value;
  std::string why_not;
  recording_ = HitRecording::set_up(tid, breakpoints_.memory(), out_of_line_->syscall_site(), near,
                                    plan.also_near,                                    blocks.size(), plan.capacity, plan.clock, why_not);
  if (!recording_) return why_not;
  patch(std::move(blocks), plan.thread_pcs);
  return "";
}

void ArmedImage::patch(std::vector<RemoteAddress> blocks,
                       const std::vector<RemoteAddress>& thread_pcs) {
  if (!recording_) return;
  if (!std::is_sorted(blocks.begin(), blocks.end())) std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  // Every thread is stopped: the code the patches read and change is read
  // once and written back in long runs, the stubs in one write, first. (A
  // few blocks added later are read and written where they are.)
  const ProcessMemory& memory = breakpoints_.memory();
  if (blocks.size() >= window_blocks) open_windows(memory, blocks, ~std::uint64_t{0});
  // The block starts in the bytes read at the block being planned, found
  // once a block in the ordered list rather than once an instruction.
  const std::vector<RemoteAddress>& in_order = breakpoints_.addresses_in_order();
  // Where code unknown to the database may jump: as good as block starts.
  std::vector<RemoteAddress> strays;
  strays.reserve(stray_targets_.size());
  for (ea_t ea : stray_targets_) {
    if (std::optional<RemoteAddress> at = to_runtime(ea)) strays.push_back(*at);
  }
  std::sort(strays.begin(), strays.end());

  // Each block's bytes as the program wrote them, and what a patch may cover:
  // decoding them is most of the arming, so a large batch is shared out among
  // threads, which only read the table and the memory, each walking its own
  // run of blocks up to the least cover of a jump (all most blocks need).
  const WorkParts parts(blocks.size(), blocks_a_part, most_parts);
  PatchCandidates walked;
  walked.candidates = FreshArray<PatchCandidate>(blocks.size());
  walked.walks = FreshArray<Walked>(blocks.size());
  walked.originals = FreshArray<std::uint8_t>(blocks.size() * planned_bytes);
  walked.instructions.resize(parts.count());
  // The other threads' own (Capstone handles are not shared).
  std::vector<std::unique_ptr<HitStubWriter>> helpers;
  std::vector<const HitStubWriter*> writers{&recording_->stub_writer()};
  for (std::size_t part = 1; part < parts.count(); ++part) {
    helpers.push_back(std::make_unique<HitStubWriter>());
    writers.push_back(helpers.back().get());
  }
  auto writer = [&](std::size_t part) -> const HitStubWriter& { return *writers[part]; };
  parts.run([&](std::size_t part, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      walked.candidates.make(i, PatchCandidate{blocks[i].value, {}});
      walked.walks.make(i);
    }
    plan_candidates(from, to, part, in_order, strays, writer(part), walked);
  });
  std::vector<std::uint64_t> pcs;
  pcs.reserve(thread_pcs.size());
  for (RemoteAddress pc : thread_pcs) pcs.push_back(pc.value);
  std::sort(pcs.begin(), pcs.end());
  // A block too short for a jump takes a hop in a host nearby: the walks over
  // the blocks within a hop's reach of it go on, as far as a host's cover may
  // reach. (Hosts further off are never looked at.)
  const std::vector<bool> more = PatchPlan::hosts_in_reach(walked.candidates, pcs);
  parts.run([&](std::size_t part, std::size_t from, std::size_t to) {
    walk_on(from, to, &more, in_order, strays, writer(part), walked);
  });
  PatchPlan plan = PatchPlan::make(walked.candidates, std::move(pcs));

  recording_->hold_stubs(plan.jumps.size() + plan.short_jumps.size());
  // Traps that direct branches lead to get stubs of their own first, so that
  // the patches' stubs can aim their copies of such branches there too.
  const std::vector<TrapEntry> entries = write_entry_stubs(walked, plan, in_order, strays);
  // Asked by many threads at once: it only looks; the entries it aims at
  // are marked afterwards.
  const BranchAim aim = [this](std::uint64_t target) -> std::optional<std::uint64_t> {
    std::optional<RemoteAddress> stub = breakpoints_.entry_of(RemoteAddress{target});
    if (!stub) return std::nullopt;
    return stub->value;
  };
  const std::function<void(std::uint64_t)> on_aimed = [this](std::uint64_t target) {
    breakpoints_.mark_reached(RemoteAddress{target});
  };
  write_patches(plan, walked, writers, aim, on_aimed);
  // Either fails only when the process has gone.
  recording_->write_held_stubs(memory);
  for (const auto& [at, branches] : entries) retarget_branches(at, branches, strays, thread_pcs);
  memory.close_windows();
}

std::vector<ArmedImage::TrapEntry> ArmedImage::write_entry_stubs(
    PatchCandidates& walked, PatchPlan& plan, const std::vector<RemoteAddress>& in_order,
    const std::vector<RemoteAddress>& strays) {
  std::vector<TrapEntry> entries;
  if (!references_) return entries;
  const ProcessMemory& memory = breakpoints_.memory();
  const std::span<const PatchCandidate> candidates = std::as_const(walked.candidates);
  std::vector<bool> planned(candidates.size());
  for (const PlannedJump& j : plan.jumps) planned[j.candidate] = true;
  for (const PlannedShortJump& j : plan.short_jumps) planned[j.candidate] = true;
  std::vector<std::pair<std::size_t, std::vector<BranchToTrap>>> traps;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const PatchCandidate& c = candidates[i];
    if (c.ends.empty() || planned[i]) continue;
    std::vector<BranchToTrap> branches = branches_to(RemoteAddress{c.block});
    if (branches.empty()) continue;
    // A short branch reaches no stub from where it lies: the stub of the
    // patch before it runs it instead, where it can. The walks over the
    // blocks whose cover may grow so far go on first.
    for (const BranchToTrap& b : branches) {
      if (b.branch.wide) continue;
      const std::uint64_t from = b.at.value, to = from + b.branch.size;
      auto first =
          std::lower_bound(candidates.begin(), candidates.end(),
                           to - std::min<std::uint64_t>(to, PatchPlan::max_host_cover),
                           [](const PatchCandidate& k, std::uint64_t a) { return k.block < a; });
      const auto low = static_cast<std::size_t>(first - candidates.begin());
      std::size_t high = low;
      while (high < candidates.size() && candidates[high].block <= from) ++high;
      walk_on(low, high, nullptr, in_order, strays, recording_->stub_writer(), walked);
      plan.take_in(candidates, from, to);
    }
    traps.emplace_back(i, std::move(branches));
  }
  // Where the patches' stubs run the program's instructions instead.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covers;
  for (const PlannedJump& j : plan.jumps) covers.emplace_back(j.block, j.block + j.cover);
  for (const PlannedShortJump& j : plan.short_jumps) covers.emplace_back(j.block, j.block + j.cover);
  std::sort(covers.begin(), covers.end());
  auto in_cover = [&covers](std::uint64_t a) {
    auto it = std::upper_bound(covers.begin(), covers.end(),
                               std::pair{a, ~std::uint64_t{0}});
    return it != covers.begin() && a < std::prev(it)->second;
  };
  for (auto& [index, branches] : traps) {
    const PatchCandidate& c = candidates[index];
    const RemoteAddress at{c.block};
    if (breakpoints_.entry_of(at)) continue;  // one from an earlier batch
    if (std::none_of(branches.begin(), branches.end(), [&](const BranchToTrap& b) {
          return b.branch.wide || in_cover(b.at.value);
        })) {
      continue;
    }
    // Its first instruction alone: no block start can lie inside.
    std::optional<RemoteAddress> stub =
        recording_->write_entry_stub(at, walked.original(index), c.ends.front(), memory);
    if (stub && breakpoints_.add_entry(at, *stub)) entries.emplace_back(at, std::move(branches));
  }
  return entries;
}

std::vector<ArmedImage::BranchToTrap> ArmedImage::branches_to(RemoteAddress block) const {
  std::vector<BranchToTrap> out;
  for (ea_t from : references_(to_database(block))) {
    std::optional<RemoteAddress> at = to_runtime(from);
    std::array<std::uint8_t, 6> bytes{};
    if (!at || !breakpoints_.read_original(*at, bytes)) continue;
    std::optional<RelativeBranch> branch = read_relative_branch(at->value, bytes);
    if (branch && branch->target == block.value) out.push_back({*at, *branch});
  }
  return out;
}

void ArmedImage::retarget_branches(RemoteAddress block, std::span<const BranchToTrap> branches,
                                   std::span<const RemoteAddress> strays,
                                   const std::vector<RemoteAddress>& thread_pcs) {
  std::optional<RemoteAddress> stub = breakpoints_.entry_of(block);
  if (!stub) return;
  for (const BranchToTrap& b : branches) {
    const RemoteAddress end = b.at + b.branch.size;
    // Inside it: nothing may stand or land there but at its start.
    auto inside = [&](RemoteAddress a) { return a > b.at && a < end; };
    if (!b.branch.wide || std::any_of(thread_pcs.begin(), thread_pcs.end(), inside)) continue;
    auto stray = std::upper_bound(strays.begin(), strays.end(), b.at);
    if (stray != strays.end() && inside(*stray)) continue;
    std::optional<std::array<std::uint8_t, 4>> displacement =
        displacement_to(b.at.value, b.branch, stub->value);
    if (displacement) breakpoints_.retarget(b.at + b.branch.displacement, block, *displacement);
  }
}

std::span<const std::uint8_t> ArmedImage::PatchCandidates::original(std::size_t index) const {
  return std::span(originals.data() + index * planned_bytes, walks[index].length);
}

std::span<const StubInstruction> ArmedImage::PatchCandidates::first_instructions(
    std::size_t index) const {
  const Walked& walked = walks[index];
  return std::span(instructions[walked.part])
      .subspan(walked.first_instruction, walked.instructions);
}

void ArmedImage::starts_near(RemoteAddress at, const std::vector<RemoteAddress>& in_order,
                             const std::vector<RemoteAddress>& strays, std::size_t& cursor,
                             std::vector<std::uint64_t>& out) const {
  out.clear();
  for (auto a =
           in_order.begin() + static_cast<std::ptrdiff_t>(breakpoints_.first_in_order(at, cursor));
       a != in_order.end() && a->value <= at.value + planned_bytes; ++a) {
    if (breakpoints_.contains(*a)) out.push_back(a->value);
  }
  for (auto a = std::upper_bound(strays.begin(), strays.end(), at);
       a != strays.end() && a->value <= at.value + planned_bytes; ++a) {
    out.push_back(a->value);
  }
}

void ArmedImage::plan_candidates(std::size_t from, std::size_t to, std::size_t part,
                                 const std::vector<RemoteAddress>& in_order,
                                 const std::vector<RemoteAddress>& strays,
                                 const HitStubWriter& writer, PatchCandidates& out) const {
  std::vector<StubInstruction>& instructions = out.instructions[part];
  std::vector<std::uint64_t> starts;
  std::size_t cursor = 0, starts_cursor = 0;  // in in_order, moving up
  // About two instructions make a jump's least cover.
  instructions.reserve(instructions.size() + 3 * (to - from));
  for (std::size_t i = from; i < to; ++i) {
    const RemoteAddress at{out.candidates[i].block};
    if (!breakpoints_.contains(at) || breakpoints_.is_patch(at)) continue;
    const std::span<std::uint8_t> bytes(out.originals.data() + i * planned_bytes, planned_bytes);
    std::size_t length = planned_bytes;
    if (!breakpoints_.read_original(at, bytes, cursor)) {
      // Never read past the page end when the next page may not exist.
      length = std::min<std::uint64_t>(planned_bytes, page_size - at.value % page_size);
      if (!breakpoints_.read_original(at, bytes.first(length), cursor)) continue;
    }
    starts_near(at, in_order, strays, starts_cursor, starts);
    CoverWalk walk;
    const std::size_t first = instructions.size();
    writer.walk_cover(at.value, bytes.first(length), starts, patch_jump_size, walk, &instructions);
    if (walk.ends.empty()) {
      instructions.resize(first);
      continue;
    }
    out.candidates[i].ends = walk.ends;
    out.walks[i] = Walked{static_cast<std::uint32_t>(first),
                          static_cast<std::uint8_t>(instructions.size() - first),
                          static_cast<std::uint8_t>(length),
                          walk.offset,
                          static_cast<std::uint8_t>(part),
                          walk.past_the_end,
                          walk.done};
  }
}

void ArmedImage::walk_on(std::size_t from, std::size_t to, const std::vector<bool>* more,
                         const std::vector<RemoteAddress>& in_order,
                         const std::vector<RemoteAddress>& strays, const HitStubWriter& writer,
                         PatchCandidates& out) const {
  std::vector<std::uint64_t> starts;
  std::size_t cursor = 0;
  for (std::size_t i = from; i < to; ++i) {
    Walked& walked = out.walks[i];
    if ((more && !(*more)[i]) || walked.done) continue;
    PatchCandidate& candidate = out.candidates[i];
    starts_near(RemoteAddress{candidate.block}, in_order, strays, cursor, starts);
    CoverWalk walk{candidate.ends, walked.offset, walked.past_the_end, false};
    writer.walk_cover(candidate.block, out.original(i), starts, PatchPlan::max_host_cover + 1,
                      walk);
    candidate.ends = walk.ends;
    walked.offset = walk.offset;
    walked.past_the_end = walk.past_the_end;
    walked.done = true;  // as far as any plan looks
  }
}

void ArmedImage::write_patches(const PatchPlan& plan, const PatchCandidates& walked,
                               std::span<const HitStubWriter* const> writers,
                               const BranchAim& aim,
                               const std::function<void(std::uint64_t)>& on_aimed) {
  const ProcessMemory& memory = breakpoints_.memory();
  // The hosts first, their hops meant for the short jumps: a host whose
  // grown cover cannot be written takes its least one and hosts none.
  // (Its least cover may hold a hop already.)
  const auto asked = [&](std::size_t n) {
    const PlannedJump& planned = plan.jumps[n];
    return HitRecording::StubAsked{RemoteAddress{planned.block},
                                   walked.original(planned.candidate), planned.cover,
                                   planned.least_cover,
                                   walked.first_instructions(planned.candidate)};
  };
  const WorkParts parts(plan.jumps.size(), blocks_a_part, writers.size());
  const std::vector<HitRecording::StubMade> stubs = recording_->write_stubs(
      plan.jumps.size(), asked, memory, parts, writers, aim, on_aimed);
  const auto patch_at = [&](std::size_t n) -> std::optional<BreakpointTable::NearPatch> {
    if (!stubs[n].at) return std::nullopt;
    const RemoteAddress at{plan.jumps[n].block};
    std::optional<NearJump> jump = near_jump(at.value, stubs[n].at->value);
    if (!jump) return std::nullopt;
    return BreakpointTable::NearPatch{at, *jump};
  };
  const std::vector<std::uint8_t> made = breakpoints_.patch_many(
      plan.jumps.size(), patch_at, WorkParts(plan.jumps.size(), blocks_a_part, most_parts));
  std::vector<bool> full_hosts(plan.jumps.size());
  for (std::size_t n = 0; n < plan.jumps.size(); ++n) full_hosts[n] = made[n] && stubs[n].whole;
  // Few: written one by one.
  const BranchAim aim_noted = [&](std::uint64_t target) {
    std::optional<std::uint64_t> stub = aim(target);
    if (stub) on_aimed(target);
    return stub;
  };
  for (const PlannedShortJump& planned : plan.short_jumps) {
    if (!full_hosts[planned.host_jump]) continue;
    const RemoteAddress at{planned.block};
    std::optional<RemoteAddress> stub =
        recording_->write_stub(at, walked.original(planned.candidate), planned.cover, memory,
                               aim_noted, walked.first_instructions(planned.candidate));
    if (!stub) continue;
    std::optional<NearJump> hop = near_jump(planned.hop, stub->value);
    std::optional<std::array<std::uint8_t, short_jump_size>> jump =
        short_jump(planned.block, planned.hop);
    if (!hop || !jump ||
        !breakpoints_.add_hop(RemoteAddress{planned.hop}, RemoteAddress{planned.host}, at, *hop)) {
      continue;
    }
    breakpoints_.patch(at, *jump);
  }
}

bool ArmedImage::is_system_call_at(RemoteAddress at) const {
  std::uint8_t code[2];
  if (!breakpoints_.read_original(at, code)) return false;
  return (code[0] == 0x0F && (code[1] == 0x05 || code[1] == 0x34)) ||
         (code[0] == 0xCD && code[1] == 0x80);
}

std::optional<RemoteCallSite> ArmedImage::call_site(std::size_t threads) const {
  if (out_of_line_) return RemoteCallSite{&breakpoints_.memory(), out_of_line_->syscall_site()};
  if (threads != 1) return std::nullopt;
  return RemoteCallSite{&breakpoints_.memory(), std::nullopt};
}

void ArmedImage::leave_scratch(pid_t tid, std::vector<int>& held_back) {
  if (!out_of_line_) return;
  RemoteAddress pc = read_pc(tid);
  // On its way from a short jump through the hop: back at the block start.
  if (std::optional<RemoteAddress> user = breakpoints_.hop_user(pc)) {
    write_pc(tid, *user);
    return;
  }
  auto inside = [this](RemoteAddress where) {
    return out_of_line_->holds(where) || (recording_ && recording_->holds(where));
  };
  int steps = 0;
  for (; inside(pc); ++steps) {
    std::optional<RemoteAddress> origin = out_of_line_->holds(pc) ? out_of_line_->origin_of(pc)
                                                                  : recording_->origin_of(pc);
    if (origin) {
      // A system call of a copy that is to restart steps back by its length:
      // onto the original instruction.
      write_pc(tid, *origin);
      break;
    }
    // A fault stops it where it is: the instruction faults again when it runs on.
    if (steps == max_steps_out || step_instruction(tid, held_back) != StepOutcome::stepped) break;
    pc = read_pc(tid);
  }
  if (steps > 0) {
    // A pushf stepped over saved the trap flag of the step, and the popf
    // after it (the recorder's) set it again: the thread would trap on its own.
    user_regs_struct regs = read_registers(tid);
    if (regs.eflags & trap_flag) {
      regs.eflags &= ~trap_flag;
      write_registers(tid, regs);
    }
  }
}

}  // namespace brenk
