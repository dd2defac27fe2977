// Which block starts take which patch, decided for a batch of breakpoints at
// once: a 5-byte jump where the block's first instructions cover five bytes
// safely, else a 2-byte jump to a hop placed in the covered bytes of a 5-byte
// patch within reach (its host), whose cover then grows to hold the hop.
// Anything else stays a trap. Pure bookkeeping: no process is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ptrace/cover_ends.hpp"

namespace brenk {

struct PatchCandidate {
  std::uint64_t block;
  // How many bytes from the block start a patch may cover
  // (HitStubWriter::cover_ends); none: no patch.
  CoverEnds ends;
};

// A million of them for a large program: small.
struct PlannedJump {
  std::uint64_t block;
  std::uint32_t candidate;    // its index among the candidates
  std::uint8_t cover;         // the bytes its stub runs: its own and its hops'
  std::uint8_t least_cover;   // the bytes it needs without hops
};

struct PlannedShortJump {
  std::uint64_t block;
  std::size_t cover;
  std::uint64_t host;     // the block start of the 5-byte patch that holds the hop
  std::uint64_t hop;      // where the hop begins
  std::size_t candidate;  // its index among the candidates
  std::size_t host_jump;  // the host's index in the plan's jumps
};

struct PatchPlan {
  std::vector<PlannedJump> jumps;
  std::vector<PlannedShortJump> short_jumps;
  std::vector<std::uint64_t> thread_pcs;  // ascending

  // The plan for `candidates` (sorted by block, distinct; those without ends
  // take no part) while threads stand
  // at `thread_pcs`: no patch's jump may cover a thread's pc past its first
  // byte, and no hop a host's bytes that a thread is still to run.
  static PatchPlan make(std::span<const PatchCandidate> candidates,
                        std::vector<std::uint64_t> thread_pcs);

  // The candidates make() may take as hosts of a short jump's hop (sorted as
  // for make(), with the same `thread_pcs`, ascending): make() looks at their
  // ends up to max_host_cover, at the others' only up to the first of at least
  // patch_jump_size.
  static std::vector<bool> hosts_in_reach(std::span<const PatchCandidate> candidates,
                                          const std::vector<std::uint64_t>& thread_pcs);

  // Makes the stub of the patch whose block holds the instruction [from, to)
  // run it too (a branch to be aimed elsewhere from there), its cover grown
  // up to it when the block's safe runs (`candidates`, those of make()) reach
  // there, within max_host_cover, with no thread inside. False when it cannot.
  bool take_in(std::span<const PatchCandidate> candidates, std::uint64_t from, std::uint64_t to);

  // The most bytes a host's stub runs.
  static constexpr std::size_t max_host_cover = 40;
};

}  // namespace brenk
