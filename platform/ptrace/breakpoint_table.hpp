// The breakpoints of one address space: the one place that knows which bytes of
// the process are our int3 and what each of them replaced.
//
// A breakpoint is an int3 trap, or, where the debugger found it safe, a patch:
// a jump to a stub that records the hit inside the program, 5 bytes long, or
// 2 bytes long to a hop (a 5-byte jump to the stub) that lies in the covered
// bytes of another patch, its host. Patches can be turned back into traps for
// a while (set_patches_on): a trap then holds the int3 and the original bytes
// after it; hops stay (a thread may be on its way through one), and a thread
// that traps at a patch runs its stub's copies, never the host's bytes.
//
// A breakpoint is "lifted" while threads step over it: its original byte is back
// in memory until the last of them has stepped, then the int3 returns (unless the
// breakpoint was removed meanwhile). A removed breakpoint is remembered, so that a
// trap a thread took on it before the removal is still recognised as ours.
//
// A trap may have an entry stub that branches of the program are pointed at
// (see block_entry.hpp): the table keeps each rewritten displacement with the
// bytes it replaced, and the entry's gate, closed while patches trap and while
// the breakpoint is removed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ptrace/address_map.hpp"
#include "ptrace/block_entry.hpp"
#include "ptrace/patch_jumps.hpp"
#include "ptrace/process_memory.hpp"
#include "ptrace/remote_address.hpp"
#include "ptrace/work_parts.hpp"

namespace brenk {

inline constexpr std::uint8_t int3_opcode = 0xCC;

class BreakpointTable {
 public:
  explicit BreakpointTable(ProcessMemory memory) : memory_(std::move(memory)) {}

  // Arms a breakpoint at `at`. True when it is armed now (also when it already
  // was); false when the address cannot be read or written. A patch whose
  // jump covers `at` becomes a trap.
  bool insert(RemoteAddress at);
  // Arms many breakpoints, reading and writing the memory around them in large
  // pieces. Answers the addresses that could not be armed.
  std::vector<RemoteAddress> insert_many(std::span<const RemoteAddress> addresses);
  // Disarms the breakpoint at `at`, putting its original byte back. No effect
  // when there is none.
  void remove(RemoteAddress at);
  // Forgets every breakpoint in [from, to) without writing: that code is no
  // longer mapped (a library closed). An address there is new to the table again.
  void forget(RemoteAddress from, RemoteAddress to);

  // A breakpoint is set at `at` (armed or lifted).
  bool contains(RemoteAddress at) const;
  // Every address that holds or held a breakpoint, in ascending order (ask
  // contains() which hold one now).
  const std::vector<RemoteAddress>& addresses_in_order() const;
  // `at` held one of our breakpoints at some time and its original byte is not
  // an int3 of the program's own: a trap there is ours.
  bool ever_held(RemoteAddress at) const;
  // The byte the breakpoint at `at` replaced.
  std::optional<std::uint8_t> original(RemoteAddress at) const;
  std::size_t size() const { return armed_count_; }
  // Every breakpoint set now, in no order.
  std::vector<RemoteAddress> present() const;
  // The same in ascending order.
  std::vector<RemoteAddress> present_in_order() const;

  // Reads memory at `at` as the program wrote it: our armed int3 bytes read as
  // the bytes they replaced.
  bool read_original(RemoteAddress at, std::span<std::uint8_t> bytes) const;
  // The same for a caller that reads in ascending order: `cursor` (0 at
  // first) remembers where in addresses_in_order() the last read looked.
  bool read_original(RemoteAddress at, std::span<std::uint8_t> bytes, std::size_t& cursor) const;
  // The index in addresses_in_order() of the first address at or past `at`,
  // looked for from `cursor` on when it lies before (then `cursor` moves
  // there), else by a binary search.
  std::size_t first_in_order(RemoteAddress at, std::size_t& cursor) const;

  // A thread is about to step over the breakpoint at `at`: its original byte is
  // put back until every such thread called lower().
  void lift(RemoteAddress at);
  void lower(RemoteAddress at);

  // Writes every original byte into `other`: a forked copy of this address
  // space that must run without our breakpoints.
  void restore_into(const ProcessMemory& other) const;

  // Turns the armed trap at `at` into the patch `jump` (the 5 or 2 bytes at
  // the block start); the bytes after the int3 must be the program's, as
  // memory holds them now. False when there is no such trap or the write fails.
  bool patch(RemoteAddress at, std::span<const std::uint8_t> jump);
  // A 5-byte jump for patch_many().
  struct NearPatch {
    RemoteAddress at;
    std::array<std::uint8_t, patch_jump_size> jump;
  };
  // patch() for each of the `count` patches `patch_at(i)` (ascending,
  // distinct, none inside the bytes of another; nullopt: none), as one after
  // another would, answering for each whether it was made: the table's
  // look-ups made by the threads of `parts` (over the count) at once, the
  // writes after them in order on this thread. Every thread of the process
  // is stopped.
  using NearPatchAt = std::function<std::optional<NearPatch>(std::size_t)>;
  std::vector<std::uint8_t> patch_many(std::size_t count, const NearPatchAt& patch_at,
                                       const WorkParts& parts);
  bool is_patch(RemoteAddress at) const;
  // Writes the hop `code` (a 5-byte jump) at `at`, inside the covered bytes of
  // the 5-byte patch `host`, for the patch to come at `user`. Unpatching the
  // host first unpatches the user and puts the hop's bytes back. False when
  // the host is no patch or the write fails.
  bool add_hop(RemoteAddress at, RemoteAddress host, RemoteAddress user,
               std::span<const std::uint8_t, patch_jump_size> code);
  // The block whose short patch jumps to the hop that begins at `pc`.
  std::optional<RemoteAddress> hop_user(RemoteAddress pc) const;
  std::size_t hop_count() const { return hops_.size(); }
  // Patches jump (true) or trap as int3 bytes (false). Every change of the
  // five bytes writes the int3 first and the first byte last, so a thread
  // running by meanwhile meets either the old instruction, an int3 or the new one.
  void set_patches_on(bool on);
  bool patches_on() const { return patches_on_; }
  // `pc` lies inside the bytes of a patch (its jump and its hops), past its
  // first: a thread there would run into the middle of a jump.
  bool inside_patch(RemoteAddress pc) const;
  std::size_t patch_count() const { return patch_count_; }

  // Keeps the entry stub at `stub` (written with its gate open) of the trap at
  // `block`. Only while patches jump. False when `block` is no trap or has one.
  bool add_entry(RemoteAddress block, RemoteAddress stub);
  // The entry stub of `block` while its gate is open.
  std::optional<RemoteAddress> entry_of(RemoteAddress block) const;
  // Some branch copied into a stub leads to the entry stub of `block`.
  void mark_reached(RemoteAddress block);
  // Points the branch whose displacement (4 bytes) lies at `displacement` to
  // the entry stub of `block` by writing `retargeted` there, while every
  // thread is stopped. False when `block` has no entry, or when any of the 4
  // bytes is one we wrote or may write: a breakpoint, a patch's or a hop's
  // bytes, another such displacement.
  bool retarget(RemoteAddress displacement, RemoteAddress block,
                const std::array<std::uint8_t, 4>& retargeted);
  // Blocks reached through their entry stubs, and the program's branches
  // pointed at them.
  std::size_t entries_reached() const;
  std::size_t retargeted_count() const { return retargeted_.size(); }

  const ProcessMemory& memory() const { return memory_; }

 private:
  struct Entry {
    std::uint8_t original;
    bool present;  // set now; false: removed, remembered only
    int lifts;     // threads stepping over it
    bool patched = false;
    std::uint8_t size = 0;  // a patch: its jump's length
    std::uint8_t span = 0;  // a patch: the bytes from its start that we wrote, hops included
    std::array<std::uint8_t, 4> original_tail{};  // a patch: the program's bytes after the first
    std::array<std::uint8_t, 4> jump_tail{};      // a patch: the jump's displacement
  };
  struct Hop {
    RemoteAddress host;
    RemoteAddress user;
    std::array<std::uint8_t, patch_jump_size> original;
  };

  void arm_known(RemoteAddress at, std::uint8_t original, std::vector<RemoteAddress>& failed);
  // Sets the entry at `at`, noting an address new to the table.
  void set_entry(RemoteAddress at, const Entry& entry);

  bool write_byte(RemoteAddress at, std::uint8_t byte) const;
  // Brings the bytes of the patch at `at` to what the entry says now.
  bool write_patch_state(RemoteAddress at, const Entry& entry) const;
  // Brings the bytes at `at` to `want` (a jump, or an int3 and the bytes
  // after it), the first byte last, an int3 there meanwhile.
  bool write_patch_bytes(RemoteAddress at, std::span<const std::uint8_t> want) const;
  // The patch at `at` becomes a trap again, with its hops' users first.
  void unpatch(RemoteAddress at, Entry& entry);
  // The patch whose written bytes hold `pc` past their first, if any.
  std::optional<RemoteAddress> patch_holding(RemoteAddress pc) const;
  // Writes the gate of `entry` as it should be now.
  void write_gate(const BlockEntry& entry) const;
  // Puts back the program's bytes of every retargeted branch whose
  // displacement meets [from, to): something of ours is to be written there.
  void give_back_branches(RemoteAddress from, RemoteAddress to);

  ProcessMemory memory_;
  AddressMap<Entry> entries_;                        // never erased: removed ones remembered
  mutable std::vector<RemoteAddress> in_order_;      // the addresses of entries_, sorted
  mutable std::vector<RemoteAddress> not_in_order_;  // added since, not yet in in_order_
  std::map<RemoteAddress, Hop> hops_;
  std::map<RemoteAddress, BlockEntry> block_entries_;
  std::map<RemoteAddress, RemoteAddress> retargeted_;  // displacement -> its block
  std::uint8_t widest_span_ = patch_jump_size;
  std::size_t armed_count_ = 0;
  std::size_t patch_count_ = 0;
  bool patches_on_ = true;
};

}  // namespace brenk
