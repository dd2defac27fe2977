// A direct jump, conditional branch or call of the program, read from its
// bytes: where it goes, and where its displacement lies, so that it can be
// pointed elsewhere by rewriting that displacement alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brenk {

struct RelativeBranch {
  std::size_t size;          // the instruction's length
  std::size_t displacement;  // where its displacement begins, from the instruction's start
  std::uint64_t target;
  // A 4-byte displacement (jmp, jcc, call rel32), which reaches anywhere
  // within 2 GB; else 1 byte (jmp, jcc rel8).
  bool wide;
};

// The branch whose bytes (without prefixes) begin `bytes`, placed at `at`:
// jmp rel32/rel8, jcc rel32/rel8 or call rel32. nullopt for anything else.
std::optional<RelativeBranch> read_relative_branch(std::uint64_t at,
                                                   std::span<const std::uint8_t> bytes);

// The 4 displacement bytes that send the wide branch at `at` to `target`;
// nullopt when out of reach.
std::optional<std::array<std::uint8_t, 4>> displacement_to(std::uint64_t at,
                                                           const RelativeBranch& branch,
                                                           std::uint64_t target);

}  // namespace brenk
