// Displaced instructions run out of line: each breakpoint's instruction gets a
// relocated copy in a scratch area of the process, followed by a jump back.
// A thread stopped at a breakpoint resumes in the copy, so the int3 stays in
// place (no thread can slip past it) and a hit costs one stop, not two.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "breakpoint_table.hpp"
#include "instruction_relocation.hpp"
#include "remote_address.hpp"

namespace brenk {

// Maps `size` bytes of read-and-execute memory into the stopped, single-threaded
// 64-bit process `pid`, near its executable image so that rip-relative operands
// of the copies reach what they reached. nullopt when no place was found.
std::optional<RemoteAddress> map_scratch_near_image(pid_t pid, const ProcessMemory& memory,
                                                    std::uint64_t size);

class OutOfLineCode {
 public:
  // Places copies in [base, base + size) of the process.
  OutOfLineCode(RemoteAddress base, std::uint64_t size) : base_(base), size_(size) {}

  // Where a thread stopped at the breakpoint `at` of `table` resumes to carry out
  // the displaced instruction: its copy (written on first use), or the target
  // of a jump. nullopt when the instruction cannot run elsewhere or the scratch
  // area is full: the thread must step over it in place.
  std::optional<RemoteAddress> resume_point(RemoteAddress at, const BreakpointTable& table);

 private:
  RemoteAddress base_;
  std::uint64_t size_;
  std::uint64_t used_ = 0;
  InstructionRelocator relocator_;
  std::unordered_map<RemoteAddress, std::optional<RemoteAddress>> resume_points_;
};

}  // namespace brenk
