// Displaced instructions run out of line: each breakpoint's instruction gets a
// relocated copy in a scratch area of the process, followed by a jump back.
// A thread stopped at a breakpoint resumes in the copy, so the int3 stays in
// place (no thread can slip past it) and a hit costs one stop, not two.
//
// The area begins with a syscall instruction of ours: system calls made for
// the debugger run there, never in the program's own code, which other
// threads may be running meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "ptrace/breakpoint_table.hpp"
#include "ptrace/instruction_relocation.hpp"
#include "ptrace/remote_address.hpp"

namespace brenk {

// Maps `size` bytes of read-and-execute memory into the stopped, single-threaded
// 64-bit process `pid`, near its executable image so that rip-relative operands
// of the copies reach what they reached. nullopt when no place was found.
std::optional<RemoteAddress> map_scratch_near_image(pid_t pid, const ProcessMemory& memory,
                                                    std::uint64_t size);

class OutOfLineCode {
 public:
  // Takes [base, base + size) of the process, mapped already, for copies and
  // writes the syscall instruction at its start. nullopt when it cannot be written.
  static std::optional<OutOfLineCode> create(RemoteAddress base, std::uint64_t size,
                                             const ProcessMemory& memory);

  // Where a thread stopped at the breakpoint `at` of `table` resumes to carry out
  // the displaced instruction: its copy (written on first use), or the target
  // of a jump. nullopt when the instruction cannot run elsewhere or the scratch
  // area is full: the thread must step over it in place.
  std::optional<RemoteAddress> resume_point(RemoteAddress at, const BreakpointTable& table);

  // Forgets what it knows of the instructions in [from, to): that code is no
  // longer mapped, and other code may come there.
  void forget(RemoteAddress from, RemoteAddress to);

  // A syscall instruction of ours, for remote_syscall.
  RemoteAddress syscall_site() const { return base_; }
  // `pc` lies in the scratch area.
  bool holds(RemoteAddress pc) const { return pc >= base_ && pc.value < base_.value + size_; }
  // The address in the program's own code where a thread at `pc` in a copy
  // would stand: the displaced instruction itself at the copy's start, the
  // instruction after it at the end of a plain copy. nullopt anywhere else (in
  // the middle of an emulated call or branch): the thread must run on until it
  // leaves the area.
  std::optional<RemoteAddress> origin_of(RemoteAddress pc) const;

  RemoteAddress base() const { return base_; }
  std::uint64_t size() const { return size_; }

 private:
  struct Copy {
    RemoteAddress from;
    std::size_t copied;  // Relocation::copied
  };

  OutOfLineCode(RemoteAddress base, std::uint64_t size) : base_(base), size_(size) {}

  RemoteAddress base_;
  std::uint64_t size_;
  std::uint64_t used_ = 0;
  InstructionRelocator relocator_;
  std::unordered_map<RemoteAddress, std::optional<RemoteAddress>> resume_points_;
  // Every copy written, by its place.
  std::map<RemoteAddress, Copy> copies_;
};

}  // namespace brenk
