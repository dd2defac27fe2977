/*
 * Assigns jumps and hops to block starts by looking at cover ends and thread positions. make()
 * goes over the candidates once, planning 5-byte jumps and noting which have spare room, then
 * gives each remaining short jump the nearest free slot, and last grows the covers of the hosts
 * used. hosts_in_reach() can be asked beforehand which candidates need their ends known far enough
 * to serve as hosts, so its tests and distances must agree with those of make(). take_in() later
 * extends a single cover in a finished plan, searching lists that make() left ascending by block.
 */
#include "ptrace/patch_plan.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "ptrace/page_population.hpp"
#include "ptrace/patch_jumps.hpp"

namespace brenk {

namespace {

// The first of `ends` at least `least`, or 0.
std::size_t first_end(const CoverEnds& ends, std::size_t least) {
  return ends.first_at_least(least);
}

// Threads that make the fresh pages of the plan's lists present.
constexpr std::size_t populating_threads = 8;

// A 5-byte jump with room to spare. Hops are packed one after another behind its jump, so `used`
// is also the offset of the next hop.
struct Host {
  std::uint32_t jump;  // its index in the plan's jumps
  std::uint8_t used;   // bytes taken: its jump and its hops
  std::uint8_t most;   // the most it may cover
};

}  // namespace

PatchPlan PatchPlan::make(std::span<const PatchCandidate> candidates,
                          std::vector<std::uint64_t> thread_pcs) {
  std::sort(thread_pcs.begin(), thread_pcs.end());
  // A thread's pc lies in (from, to).
  auto pc_inside = [&](std::uint64_t from, std::uint64_t to) {
    // Both ends are excluded: a thread exactly at `from` has yet to run the patched bytes and will
    // simply take the jump. For a block at 0x100, a pc of 0x100 allows the 5-byte jump and 0x103
    // forbids it.
    auto it = std::upper_bound(thread_pcs.begin(), thread_pcs.end(), from);
    return it != thread_pcs.end() && *it < to;
  };

  PatchPlan plan;
  // Kept in sorted order because take_in() searches them again when it grows a cover.
  plan.thread_pcs = thread_pcs;
  plan.jumps.reserve(candidates.size());
  populate_room(plan.jumps, candidates.size(), populating_threads);
  std::vector<Host> hosts;
  hosts.reserve(candidates.size());
  std::vector<const PatchCandidate*> shorts;
  for (const PatchCandidate& c : candidates) {
    const std::size_t least = first_end(c.ends, patch_jump_size);
    const auto index = static_cast<std::size_t>(&c - candidates.data());
    if (least != 0 && !pc_inside(c.block, c.block + patch_jump_size)) {
      std::size_t most = least;
      // Walks the ends upwards and stops at the first one too long or with a thread inside; a
      // longer cover would contain that same thread.
      for (std::size_t end = c.ends.front(); end != 0; end = c.ends.next_after(end)) {
        if (end > max_host_cover || pc_inside(c.block, c.block + end)) break;
        most = std::max(most, end);
      }
      // Room for the jump and at least one hop, 10 bytes, is needed to be a host. Hosts are added
      // in candidate order, so they ascend by block, which the binary search below relies on.
      if (most >= patch_jump_size * 2) {
        hosts.push_back({static_cast<std::uint32_t>(plan.jumps.size()),
                         static_cast<std::uint8_t>(patch_jump_size),
                         static_cast<std::uint8_t>(most)});
      }
      plan.jumps.push_back({c.block, static_cast<std::uint32_t>(index),
                            static_cast<std::uint8_t>(least), static_cast<std::uint8_t>(least)});
      continue;
    }
    if (first_end(c.ends, short_jump_size) != 0 &&
        !pc_inside(c.block, c.block + short_jump_size)) {
      shorts.push_back(&c);
    }
  }

  // Each short jump takes the nearest room for its hop.
  for (const PatchCandidate* c : shorts) {
    // A short jump's displacement counts from the end of its two bytes.
    const std::int64_t from = static_cast<std::int64_t>(c->block + short_jump_size);
    auto block_of = [&plan](const Host& h) { return plan.jumps[h.jump].block; };
    // The window of 256 bytes either way is wider than any usable host needs; the exact test on
    // rel follows. The min() keeps the lower bound from wrapping for blocks below 256.
    auto lowest = std::lower_bound(
        hosts.begin(), hosts.end(), c->block - std::min<std::uint64_t>(c->block, 256),
        [&](const Host& h, std::uint64_t at) { return block_of(h) < at; });
    Host* best = nullptr;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (auto h = lowest; h != hosts.end() && block_of(*h) <= c->block + 256; ++h) {
      // A host with most 12 takes one hop (5 + 5 = 10) and refuses a second, which would need 15.
      if (h->used + patch_jump_size > h->most) continue;
      const std::int64_t rel = static_cast<std::int64_t>(block_of(*h) + h->used) - from;
      if (rel < short_jump_reach_back || rel > short_jump_reach_on) continue;
      // On equal distances the lower host stays chosen. For a block at 0x1000 and a fresh host at
      // 0x1020, the hop is at 0x1025 and rel is 0x1025 - 0x1002 = 35.
      if (std::abs(rel) < best_distance) {
        best = &*h;
        best_distance = std::abs(rel);
      }
    }
    if (!best) continue;
    const std::uint64_t host = block_of(*best);
    plan.short_jumps.push_back({c->block, first_end(c->ends, short_jump_size), host,
                                host + best->used, static_cast<std::size_t>(c - candidates.data()),
                                best->jump});
    best->used = static_cast<std::uint8_t>(best->used + patch_jump_size);
  }
  for (const Host& h : hosts) {
    PlannedJump& jump = plan.jumps[h.jump];
    if (h.used > patch_jump_size) {
      // The cover must stop at an end, not at the last hop's byte: with ends 6, 9 and 13 and one
      // hop, used is 10 and the cover grows from 6 to 13. Such an end exists, since used stays
      // within most, itself an end.
      jump.cover = static_cast<std::uint8_t>(
          std::max<std::size_t>(jump.cover, first_end(candidates[jump.candidate].ends, h.used)));
    }
  }
  return plan;
}

std::vector<bool> PatchPlan::hosts_in_reach(std::span<const PatchCandidate> candidates,
                                            const std::vector<std::uint64_t>& thread_pcs) {
  auto pc_inside = [&](std::uint64_t from, std::uint64_t to) {
    auto it = std::upper_bound(thread_pcs.begin(), thread_pcs.end(), from);
    return it != thread_pcs.end() && *it < to;
  };
  // A hop lies past its host's jump and within its most cover (from
  // patch_jump_size to max_host_cover - patch_jump_size past the host's
  // start), and within a short jump's reach of the end of its two bytes.
  constexpr std::uint64_t before =
      max_host_cover - patch_jump_size - short_jump_size - short_jump_reach_back;
  // With the constants as they are, before is 40 - 5 - 2 + 128 = 161 and after is 2 + 127 - 5 =
  // 124.
  constexpr std::uint64_t after = short_jump_size + short_jump_reach_on - patch_jump_size;
  std::vector<bool> in_reach(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const PatchCandidate& c = candidates[i];
    // As make() tells a short jump.
    const std::size_t least = first_end(c.ends, patch_jump_size);
    if ((least != 0 && !pc_inside(c.block, c.block + patch_jump_size)) ||
        first_end(c.ends, short_jump_size) == 0 || pc_inside(c.block, c.block + short_jump_size)) {
      continue;
    }
    // Marks by distance alone, so a marked candidate may still turn out to be no host. Adding
    // `before` on the left avoids a subtraction that would wrap for low blocks.
    for (std::size_t k = i; k > 0 && candidates[k - 1].block + before >= c.block; --k) {
      in_reach[k - 1] = true;
    }
    for (std::size_t k = i + 1; k < candidates.size() && candidates[k].block <= c.block + after;
         ++k) {
      in_reach[k] = true;
    }
  }
  return in_reach;
}

bool PatchPlan::take_in(std::span<const PatchCandidate> candidates, std::uint64_t from,
                        std::uint64_t to) {
  // The nearest patch at or before `from`, of either kind: its cover.
  auto last_before = [from](auto& planned) {
    auto it = std::upper_bound(planned.begin(), planned.end(), from,
                               [](std::uint64_t at, const auto& p) { return at < p.block; });
    return it == planned.begin() ? nullptr : &*std::prev(it);
  };
  PlannedJump* jump = last_before(jumps);
  PlannedShortJump* short_jump = last_before(short_jumps);
  std::uint64_t block = 0;
  std::size_t cover = 0;
  // Keeps the nearer of the two patches and clears the other pointer, so that exactly one cover is
  // changed at the end.
  if (jump && (!short_jump || jump->block > short_jump->block)) {
    block = jump->block;
    cover = jump->cover;
    short_jump = nullptr;
  } else if (short_jump) {
    block = short_jump->block;
    cover = short_jump->cover;
    jump = nullptr;
  } else {
    return false;
  }
  if (to <= block + cover) return true;
  const std::uint64_t end = to - block;
  const auto c = std::lower_bound(candidates.begin(), candidates.end(), block,
                                  [](const PatchCandidate& k, std::uint64_t at) { return k.block < at; });
  // The new cover must itself be one of the block's ends. For a block at 0x400 with cover 6 and an
  // instruction [0x406, 0x40b), 11 must be among them.
  if (end > max_host_cover || c == candidates.end() || c->block != block ||
      !c->ends.contains(end)) {
    return false;
  }
  auto pc = std::upper_bound(thread_pcs.begin(), thread_pcs.end(), block);
  if (pc != thread_pcs.end() && *pc < to) return false;
  if (jump) {
    jump->cover = static_cast<std::uint8_t>(end);
  } else {
    short_jump->cover = end;
  }
  return true;
}

}  // namespace brenk
