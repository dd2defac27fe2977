/*
 * Keeps the table of breakpoints in step with the bytes in the program's memory: the flags of an
 * entry decide whether its address holds an int3, a jump to a stub or the program's own code.
 * insert and insert_many set traps, patch and patch_many turn them into jumps, and add_hop and
 * retarget change further bytes that serve a patch or an entry stub. These changes keep the bytes
 * they displace, so that read_original and restore_into can rebuild the program's code. Retargeted
 * branches over a range are given back before its bytes are captured, otherwise our own bytes
 * would be kept as the program's.
 */
#include "ptrace/breakpoint_table.hpp"

#include <algorithm>

#include "ptrace/page_population.hpp"

namespace brenk {

namespace {

// Threads that make the fresh pages of a large list present.
constexpr std::size_t populating_threads = 8;
// How many addresses ahead a loop over many asks for its entry's slot.
constexpr std::size_t prefetch_distance = 16;

// Addresses at most a page apart share a window: every page of the window holds
// a breakpoint, so the window is mapped when the breakpoints are.
constexpr std::uint64_t max_gap = 4096;
// Bounds the buffer a window needs to 1 MiB, and cuts a long dense stretch into pieces that
// several threads can share.
constexpr std::uint64_t max_window = std::uint64_t{1} << 20;

// Calls fn(first, count) for each run of the sorted `addresses` that one window covers.
template <typename Fn>
void for_each_window(std::span<const RemoteAddress> addresses, Fn fn) {
  // Needs ascending addresses, since the gaps are unsigned differences. For 0x1000, 0x1800, 0x2800
  // and 0x3801 the gaps are 0x800, 0x1000 and 0x1001: the first three share a window, and the
  // last, one byte past max_gap, starts its own.
  std::size_t first = 0;
  while (first < addresses.size()) {
    std::size_t last = first;
    while (last + 1 < addresses.size() &&
           addresses[last + 1].value - addresses[last].value <= max_gap &&
           addresses[last + 1].value - addresses[first].value < max_window) {
      ++last;
    }
    fn(first, last - first + 1);
    first = last + 1;
  }
}

}  // namespace

bool BreakpointTable::write_byte(RemoteAddress at, std::uint8_t byte) const {
  return memory_.write(at, std::span(&byte, 1));
}

// Answers true at once for an armed address, so a repeated insert neither counts twice nor reads
// our int3 as the original. The pointer `it` stays good down to set_entry, because nothing before
// that adds to entries_.
bool BreakpointTable::insert(RemoteAddress at) {
  Entry* it = entries_.find(at);
  if (it && it->present) return true;
  give_back_branches(at, at + 1);
  if (auto entry = block_entries_.find(at); entry != block_entries_.end()) {
    // Back again: hits through its entry stub count again.
    entry->second.open = true;
    write_gate(entry->second);
  }
  // A new block start inside a patch: that patch becomes a trap again.
  while (std::optional<RemoteAddress> holder = patch_holding(at)) {
    // Each round clears the patched flag of one holder, so the loop ends. It must run before the
    // byte at `at` is read below, which would otherwise be part of our jump or of a hop.
    unpatch(*holder, *entries_.find(*holder));
  }
  if (it && it->lifts > 0) {
    // A thread steps over the original byte now; lower() arms it afterwards.
    it->present = true;
    ++armed_count_;
    return true;
  }
  std::uint8_t original = 0;
  // A removed entry with no lifts has its original byte back in memory, so reading it afresh is
  // right for a returning breakpoint as well as for a new one.
  if (!memory_.read(at, std::span(&original, 1)) || !write_byte(at, int3_opcode)) return false;
  set_entry(at, Entry{original, true, 0});
  ++armed_count_;
  return true;
}

std::vector<RemoteAddress> BreakpointTable::insert_many(std::span<const RemoteAddress> addresses) {
  std::vector<RemoteAddress> failed;
  std::vector<RemoteAddress> fresh;
  fresh.reserve(addresses.size());
  populate_room(fresh, addresses.size(), populating_threads);
  for (RemoteAddress at : addresses) {
    // An address the table knows, armed or removed, goes through insert(), which handles lifts and
    // a closed entry stub. Only addresses without an entry take the batch path.
    if (!entries_.contains(at)) {
      fresh.push_back(at);
    } else if (!insert(at)) {
      failed.push_back(at);
    }
  }
  // for_each_window needs ascending order. Duplicates must go too: the second of a pair would find
  // the int3 that the first put in the window and keep it as the original.
  if (!std::is_sorted(fresh.begin(), fresh.end())) std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  for (RemoteAddress at : fresh) give_back_branches(at, at + 1);
  // Room for them all at once: a million entries would rehash many times.
  entries_.reserve(entries_.size() + fresh.size());
  not_in_order_.reserve(not_in_order_.size() + fresh.size());
  populate_room(not_in_order_, fresh.size(), populating_threads);

  // The memory of each window read and written back with its int3 bytes;
  // the windows are apart, so several threads may do that at once (each
  // write makes the kernel copy the pages it reaches), unless write-back
  // windows are open over the memory. The table takes them in after, in order.
  struct Run {
    std::size_t first, count;
    enum { read_failed, write_failed, armed } outcome = read_failed;
  };
  std::vector<Run> runs;
  for_each_window(fresh, [&](std::size_t first, std::size_t count) {
    runs.push_back({first, count});
  });
  std::vector<std::uint8_t> originals(fresh.size());
  const WorkParts parts(runs.size(), memory_.has_windows() ? runs.size() : 4, populating_threads);
  parts.run([&](std::size_t, std::size_t from, std::size_t to) {
    std::vector<std::uint8_t> window;
    for (std::size_t r = from; r < to; ++r) {
      Run& run = runs[r];
      auto at = std::span(fresh).subspan(run.first, run.count);
      const RemoteAddress start = at.front();
      window.resize(at.back().value - start.value + 1);
      if (!memory_.read(start, window)) continue;
      for (std::size_t i = 0; i < at.size(); ++i) {
        std::uint8_t& byte = window[at[i].value - start.value];
        // Runs cover separate stretches of `originals`, so the threads write to it without a lock.
        // The original is stored before the window is written, which lets a failed write be
        // undone.
        originals[run.first + i] = byte;
        byte = int3_opcode;
      }
      run.outcome = memory_.write(start, window) ? Run::armed : Run::write_failed;
    }
  });
  for (const Run& run : runs) {
    auto at = std::span(fresh).subspan(run.first, run.count);
    const auto original = std::span(originals).subspan(run.first, run.count);
    switch (run.outcome) {
      case Run::read_failed:
        // One unreadable page fails the whole window, so each address is tried alone and only
        // those that fail by themselves are reported.
        for (RemoteAddress a : at) {
          if (!insert(a)) failed.push_back(a);
        }
        break;
      case Run::armed:
        for (std::size_t i = 0; i < at.size(); ++i) {
          if (i + prefetch_distance < at.size()) entries_.prefetch(at[i + prefetch_distance]);
          set_entry(at[i], Entry{original[i], true, 0});
        }
        armed_count_ += at.size();
        break;
      case Run::write_failed:
        // A partial write may have left int3 bytes behind: arm one by one
        // with the originals read above, not with what memory holds now.
        for (std::size_t i = 0; i < at.size(); ++i) arm_known(at[i], original[i], failed);
        break;
    }
  }
  return failed;
}

// Arms one address whose original byte is already known. When the int3 cannot be written, the
// original is written back, because the failed window write may have left an int3 here that no
// entry accounts for.
void BreakpointTable::arm_known(RemoteAddress at, std::uint8_t original,
                                std::vector<RemoteAddress>& failed) {
  if (!write_byte(at, int3_opcode)) {
    write_byte(at, original);
    failed.push_back(at);
    return;
  }
  set_entry(at, Entry{original, true, 0});
  ++armed_count_;
}

// An address must be listed once however often it is armed again: present_in_order compares the
// number of listed addresses with armed_count_.
void BreakpointTable::set_entry(RemoteAddress at, const Entry& entry) {
  if (entries_.insert_or_assign(at, entry)) not_in_order_.push_back(at);
}

// Sorts the addresses added since the last call and merges them into the sorted list: {10, 40}
// with {30, 20} becomes {10, 40, 20, 30} and then {10, 20, 30, 40}. Though const, it changes both
// lists while some are waiting, so threads may share the table's ordered reads only once a call
// has merged them.
const std::vector<RemoteAddress>& BreakpointTable::addresses_in_order() const {
  if (!not_in_order_.empty()) {
    std::sort(not_in_order_.begin(), not_in_order_.end());
    if (in_order_.capacity() < in_order_.size() + not_in_order_.size()) {
      // At least doubling keeps many small additions from copying the list each time: 1000
      // addresses and one new one reserve 2000 places.
      in_order_.reserve(std::max(in_order_.size() + not_in_order_.size(), 2 * in_order_.size()));
    }
    populate_room(in_order_, not_in_order_.size(), populating_threads);
    const auto middle = static_cast<std::ptrdiff_t>(in_order_.size());
    in_order_.insert(in_order_.end(), not_in_order_.begin(), not_in_order_.end());
    std::inplace_merge(in_order_.begin(), in_order_.begin() + middle, in_order_.end());
    not_in_order_.clear();
  }
  return in_order_;
}

// The entry stays in the table with its original byte, for ever_held, a later insert and lifts
// still open. When the address is lifted, nothing is written: memory holds the original already,
// and lower() leaves it there since `present` is false.
void BreakpointTable::remove(RemoteAddress at) {
  Entry* it = entries_.find(at);
  if (!it || !it->present) return;
  // Cleared before unpatch below, which reaches write_patch_state: with `present` still set, that
  // would leave an int3 instead of the program's byte.
  it->present = false;
  --armed_count_;
  if (auto entry = block_entries_.find(at); entry != block_entries_.end()) {
    // One byte: safe while threads run. Its branches lead to the block again
    // through the stub, and get their bytes back when the program does.
    entry->second.open = false;
    write_gate(entry->second);
  }
  if (it->patched) {
    unpatch(at, *it);
  } else if (it->lifts == 0) {
    write_byte(at, it->original);
  }
}

// Drops what is known of [from, to) without writing to memory, unlike remove(). The counts are
// corrected inside the predicate, while the flags of the entry can still be read.
void BreakpointTable::forget(RemoteAddress from, RemoteAddress to) {
  auto outside = [from, to](RemoteAddress at) { return at < from || at >= to; };
  entries_.erase_if([&](RemoteAddress at, const Entry& entry) {
    if (outside(at)) return false;
    if (entry.present) --armed_count_;
    if (entry.patched) --patch_count_;
    return true;
  });
  std::erase_if(in_order_, [&](RemoteAddress at) { return !outside(at); });
  std::erase_if(not_in_order_, [&](RemoteAddress at) { return !outside(at); });
  for (auto it = hops_.begin(); it != hops_.end();) {
    it = outside(it->first) ? std::next(it) : hops_.erase(it);
  }
  // Direct branches stay within their object: its entries and their branches go with it.
  std::erase_if(block_entries_, [&](const auto& entry) { return !outside(entry.first); });
  std::erase_if(retargeted_, [&](const auto& branch) { return !outside(branch.first); });
}

// Derives a patch's bytes from its entry. Armed, patched, switched on and not lifted, it is the
// jump; armed but switched off or just unpatched, an int3 followed by the original tail; removed
// or lifted, the original throughout. `size` must be set and `original_tail` read beforehand.
bool BreakpointTable::write_patch_state(RemoteAddress at, const Entry& entry) const {
  const std::size_t size = entry.size;
  std::array<std::uint8_t, patch_jump_size> want{};
  const bool jumps = entry.present && entry.patched && patches_on_ && entry.lifts == 0;
  // 0xE9 begins the 5-byte jump and 0xEB the 2-byte one; the opcode is not stored in the entry but
  // follows from its size.
  want[0] = jumps ? (size == patch_jump_size ? std::uint8_t{0xE9} : std::uint8_t{0xEB})
            : entry.present && entry.lifts == 0 ? int3_opcode
                                                : entry.original;
  const auto& tail = jumps ? entry.jump_tail : entry.original_tail;
  std::copy(tail.begin(), tail.begin() + (size - 1), want.begin() + 1);
  return write_patch_bytes(at, std::span(want).first(size));
}

// Changes bytes in an order that never exposes a jump with half a displacement: the int3 goes
// first, then the tail, then the first byte. Going from E9 and a jump tail to a trap writes CC,
// the original tail, and CC again. When only the first byte differs, one write is enough.
bool BreakpointTable::write_patch_bytes(RemoteAddress at,
                                        std::span<const std::uint8_t> want) const {
  const std::size_t size = want.size();
  std::array<std::uint8_t, patch_jump_size> now{};
  auto now_bytes = std::span(now).first(size);
  if (!memory_.read(at, now_bytes)) return false;
  if (std::equal(now_bytes.begin(), now_bytes.end(), want.begin())) return true;
  if (!std::equal(now.begin() + 1, now.begin() + size, want.begin() + 1)) {
    if (now[0] != int3_opcode && !write_byte(at, int3_opcode)) return false;
    if (!memory_.write(at + 1, want.subspan(1, size - 1))) return false;
  }
  return write_byte(at, want[0]);
}

void BreakpointTable::unpatch(RemoteAddress at, Entry& entry) {
  // Nothing may jump into a hop taken away: its user goes first.
  for (auto hop = hops_.lower_bound(at);
       hop != hops_.end() && hop->first.value < at.value + entry.span;) {
    // Hops of another host may lie in the same range, and they stay.
    if (hop->second.host != at) {
      ++hop;
      continue;
    }
    if (Entry* user = entries_.find(hop->second.user); user && user->patched) {
      // The user falls back to its trap while the hop still holds a whole jump; only afterwards
      // are the hop's bytes given back.
      unpatch(hop->second.user, *user);
    }
    memory_.write(hop->first, hop->second.original);
    hop = hops_.erase(hop);
  }
  // With the flag cleared, write_patch_state restores the original tail and leaves an int3 if the
  // breakpoint is still armed. `size` is kept, since it says how many bytes to restore.
  entry.patched = false;
  entry.span = 0;
  --patch_count_;
  write_patch_state(at, entry);
}

// Turns an armed trap into a jump of 5 or 2 bytes; one that is removed, patched or lifted is
// refused. While patches are switched off the patch is only recorded, its int3 stays, and
// set_patches_on(true) makes it jump.
bool BreakpointTable::patch(RemoteAddress at, std::span<const std::uint8_t> jump) {
  Entry* it = entries_.find(at);
  if ((jump.size() != patch_jump_size && jump.size() != short_jump_size) || !it || !it->present ||
      it->patched || it->lifts != 0) {
    return false;
  }
  Entry& entry = *it;
  entry.size = static_cast<std::uint8_t>(jump.size());
  give_back_branches(at + 1, at + entry.size);
  if (!memory_.read(at + 1, std::span(entry.original_tail).first(entry.size - 1))) return false;
  std::copy(jump.begin() + 1, jump.end(), entry.jump_tail.begin());
  entry.patched = true;
  entry.span = entry.size;
  if (!write_patch_state(at, entry)) {
    // Taking the flag back before writing again makes write_patch_state put back the trap and the
    // original tail, so a failed patch still catches hits.
    entry.patched = false;
    entry.span = 0;
    write_patch_state(at, entry);
    return false;
  }
  ++patch_count_;
  return true;
}

// Answers 1 for each patch made and 0 for the others. `patch_at` is asked twice for an index and
// from several threads, so it must answer the same each time and name an address only once: two
// parts would otherwise fill in one entry together.
std::vector<std::uint8_t> BreakpointTable::patch_many(std::size_t count,
                                                     const NearPatchAt& patch_at,
                                                     const WorkParts& parts) {
  std::vector<std::uint8_t> made(count);
  if (!retargeted_.empty() || !patches_on_) {
    // Branches to give back first, or traps to write: one by one.
    for (std::size_t i = 0; i < count; ++i) {
      if (std::optional<NearPatch> p = patch_at(i)) made[i] = patch(p->at, p->jump);
    }
    return made;
  }
  // The entries, each as patch() leaves it before it writes (no branch to
  // give back): another patch's writes never reach the bytes it reads.
  std::vector<Entry*> entries;
  entries.reserve(count);
  populate_room(entries, count, populating_threads);
  entries.resize(count);
  parts.run([&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const std::optional<NearPatch> patch = patch_at(i);
      if (!patch) continue;
      const RemoteAddress at = patch->at;
      Entry* it = entries_.find(at);
      if (!it || !it->present || it->patched || it->lifts != 0) continue;
      it->size = static_cast<std::uint8_t>(patch_jump_size);
      if (!memory_.read(at + 1, std::span(it->original_tail))) continue;
      std::copy(patch->jump.begin() + 1, patch->jump.end(), it->jump_tail.begin());
      it->patched = true;
      it->span = it->size;
      entries[i] = it;
    }
  });
  // Memory and patch_count_ are changed by this thread alone, after the parts have read the
  // original tails; the parts touch only their own entries.
  for (std::size_t i = 0; i < count; ++i) {
    Entry* entry = entries[i];
    if (!entry) continue;
    // Patches jump: the jump is what the entry says now.
    const NearPatch patch = *patch_at(i);
    if (!write_patch_bytes(patch.at, patch.jump)) {
      entry->patched = false;
      entry->span = 0;
      write_patch_state(patch.at, *entry);
      continue;
    }
    ++patch_count_;
    made[i] = 1;
  }
  return made;
}

// Writes a 5-byte jump behind the host's own, for `user` to reach with its short one. The end must
// lie within 255 bytes of the host because `span` is one byte: for a host at 0x1000, `at` may be
// 0x1005 to 0x10FA.
bool BreakpointTable::add_hop(RemoteAddress at, RemoteAddress host, RemoteAddress user,
                              std::span<const std::uint8_t, patch_jump_size> code) {
  Entry* it = entries_.find(host);
  if (!it || !it->patched || it->size != patch_jump_size ||
      at.value < host.value + patch_jump_size || at.value + patch_jump_size - host.value > 255) {
    return false;
  }
  Hop hop{host, user, {}};
  give_back_branches(at, at + patch_jump_size);
  if (!memory_.read(at, hop.original) || !memory_.write(at, code)) return false;
  hops_.emplace(at, hop);
  Entry& entry = *it;
  // The span now reaches to the end of the hop, so patch_holding also reports the bytes between. A
  // hop at 0x1020 of a host at 0x1000 makes it 0x25. widest_span_ has to follow, as the search
  // looks back no farther than that.
  entry.span = std::max<std::uint8_t>(
      entry.span, static_cast<std::uint8_t>(at.value + patch_jump_size - host.value));
  widest_span_ = std::max(widest_span_, entry.span);
  return true;
}

std::optional<RemoteAddress> BreakpointTable::hop_user(RemoteAddress pc) const {
  auto it = hops_.find(pc);
  if (it == hops_.end()) return std::nullopt;
  return it->second.user;
}

// Finds the patch that `pc` lies inside, past its first byte. With a span of 5 at 0x1000 that is
// 0x1001 to 0x1004; 0x1000 itself is the patch's start and does not count. Bytes taken by hops
// count through the wider span.
std::optional<RemoteAddress> BreakpointTable::patch_holding(RemoteAddress pc) const {
  if (patch_count_ == 0) return std::nullopt;
  for (std::uint64_t back = 1; back < widest_span_ && back <= pc.value; ++back) {
    const Entry* it = entries_.find(pc - back);
    if (it && it->present && it->patched && back < it->span) return pc - back;
  }
  return std::nullopt;
}

bool BreakpointTable::inside_patch(RemoteAddress pc) const { return patch_holding(pc).has_value(); }

bool BreakpointTable::is_patch(RemoteAddress at) const {
  const Entry* it = entries_.find(at);
  return it && it->present && it->patched;
}

void BreakpointTable::set_patches_on(bool on) {
  if (patches_on_ == on) return;
  // Set before the writes below, since write_patch_state and write_gate read it. The entries keep
  // their patched flags and the hops stay in memory, so switching on again only rewrites the
  // patches and gates.
  patches_on_ = on;
  // A short patch jumps to a hop in a host: the hosts jump before their users
  // do, and trap after them.
  for (std::size_t size : on ? std::array{patch_jump_size, short_jump_size}
                             : std::array{short_jump_size, patch_jump_size}) {
    entries_.for_each([&](RemoteAddress at, const Entry& entry) {
      if (entry.patched && entry.size == size) write_patch_state(at, entry);
    });
  }
  for (const auto& [block, entry] : block_entries_) write_gate(entry);
}

// Records an entry stub for an armed trap that is not patched and has none yet. The gate is not
// written here, although the entry counts as open, so the stub has to be in memory with its gate
// open.
bool BreakpointTable::add_entry(RemoteAddress block, RemoteAddress stub) {
  const Entry* it = entries_.find(block);
  if (!patches_on_ || !it || !it->present || it->patched || block_entries_.count(block)) {
    return false;
  }
  block_entries_.emplace(block, BlockEntry{stub, true, false, {}});
  return true;
}

std::optional<RemoteAddress> BreakpointTable::entry_of(RemoteAddress block) const {
  auto it = block_entries_.find(block);
  if (it == block_entries_.end() || !it->second.open) return std::nullopt;
  return it->second.stub;
}

void BreakpointTable::mark_reached(RemoteAddress block) {
  if (auto it = block_entries_.find(block); it != block_entries_.end()) it->second.reached = true;
}

std::size_t BreakpointTable::entries_reached() const {
  return static_cast<std::size_t>(std::count_if(block_entries_.begin(), block_entries_.end(),
                                                [](const auto& e) { return e.second.reached; }));
}

// Points one branch at the entry stub of `block` by replacing its 4 displacement bytes. It refuses
// when a breakpoint, even a removed one, a patch, a hop or another retargeted branch shares a byte
// with them, because each of these keeps originals of its own.
bool BreakpointTable::retarget(RemoteAddress displacement, RemoteAddress block,
                               const std::array<std::uint8_t, 4>& retargeted) {
  auto entry = block_entries_.find(block);
  if (entry == block_entries_.end() || !entry->second.open) return false;
  const RemoteAddress end = displacement + 4;
  for (RemoteAddress at = displacement; at < end; at = at + 1) {
    if (entries_.contains(at) || patch_holding(at)) return false;
  }
  // A hop is 5 bytes long, so one that begins up to 4 bytes earlier still overlaps: for a
  // displacement at 0x2000, hops from 0x1FFC to 0x2003 are in the way. The minimum keeps the
  // subtraction from wrapping below address zero.
  auto hop = hops_.lower_bound(displacement -
                               std::min<std::uint64_t>(displacement.value, patch_jump_size - 1));
  if (hop != hops_.end() && hop->first < end) return false;
  auto other =
      retargeted_.lower_bound(displacement - std::min<std::uint64_t>(displacement.value, 3));
  if (other != retargeted_.end() && other->first < end) return false;
  RetargetedBranch branch{displacement, {}, retargeted};
  if (!memory_.read(displacement, branch.original) || !memory_.write(displacement, retargeted)) {
    return false;
  }
  // The bytes are kept with the block, and retargeted_ leads from the displacement to that block.
  // Both must change together: give_back_branches uses the branch it looks up there without
  // checking that it was found.
  entry->second.branches.push_back(branch);
  entry->second.reached = true;
  retargeted_.emplace(displacement, block);
  return true;
}

void BreakpointTable::write_gate(const BlockEntry& entry) const {
  write_byte(entry.stub + entry_gate::byte_offset,
             entry.open && patches_on_ ? entry_gate::open : entry_gate::closed);
}

// Restores every retargeted displacement that shares a byte with [from, to), always all 4 bytes.
// The search begins 3 bytes early: for 0x2003 it starts at 0x2000 and finds a displacement whose
// last byte is 0x2003.
void BreakpointTable::give_back_branches(RemoteAddress from, RemoteAddress to) {
  if (retargeted_.empty()) return;
  for (auto it = retargeted_.lower_bound(from - std::min<std::uint64_t>(from.value, 3));
       it != retargeted_.end() && it->first < to;) {
    if (it->first.value + 4 <= from.value) {
      ++it;
      continue;
    }
    auto& branches = block_entries_.at(it->second).branches;
    auto branch = std::find_if(branches.begin(), branches.end(), [&](const RetargetedBranch& b) {
      return b.displacement == it->first;
    });
    memory_.write(branch->displacement, branch->original);
    branches.erase(branch);
    it = retargeted_.erase(it);
  }
}

std::vector<RemoteAddress> BreakpointTable::present_in_order() const {
  const std::vector<RemoteAddress>& order = addresses_in_order();
  // None removed: every address known.
  if (armed_count_ == order.size()) return order;
  std::vector<RemoteAddress> out;
  out.reserve(armed_count_);
  populate_room(out, armed_count_, populating_threads);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + prefetch_distance < order.size()) entries_.prefetch(order[i + prefetch_distance]);
    if (contains(order[i])) out.push_back(order[i]);
  }
  return out;
}

std::vector<RemoteAddress> BreakpointTable::present() const {
  std::vector<RemoteAddress> out;
  out.reserve(armed_count_);
  entries_.for_each([&out](RemoteAddress at, const Entry& entry) {
    if (entry.present) out.push_back(at);
  });
  return out;
}

bool BreakpointTable::contains(RemoteAddress at) const {
  const Entry* it = entries_.find(at);
  return it && it->present;
}

// Stays true after remove(), for a hit that was already under way. It is false where the program's
// own byte is an int3, since a trap there may be the program's.
bool BreakpointTable::ever_held(RemoteAddress at) const {
  const Entry* it = entries_.find(at);
  return it && it->original != int3_opcode;
}

std::optional<std::uint8_t> BreakpointTable::original(RemoteAddress at) const {
  const Entry* it = entries_.find(at);
  if (!it) return std::nullopt;
  return it->original;
}

// Finds the index of the first address not below `at`; `cursor` is a hint carried between calls,
// and any value will do. In {10, 20, 30, 40} with cursor 1, looking for 25 steps past 20 and
// answers 2; looking for 15 next sees 20 just before the cursor and searches the whole list,
// giving 1.
std::size_t BreakpointTable::first_in_order(RemoteAddress at, std::size_t& cursor) const {
  const std::vector<RemoteAddress>& order = addresses_in_order();
  if (cursor > order.size() || (cursor > 0 && order[cursor - 1] >= at)) {
    cursor =
        static_cast<std::size_t>(std::lower_bound(order.begin(), order.end(), at) - order.begin());
    return cursor;
  }
  // A few steps on, as a walk in ascending order takes them; else a search.
  for (int step = 0; step < 8; ++step, ++cursor) {
    if (cursor == order.size() || order[cursor] >= at) return cursor;
  }
  cursor = static_cast<std::size_t>(
      std::lower_bound(order.begin() + static_cast<std::ptrdiff_t>(cursor), order.end(), at) -
      order.begin());
  return cursor;
}

bool BreakpointTable::read_original(RemoteAddress at, std::span<std::uint8_t> bytes) const {
  // A cursor past the end of the list means no hint, so first_in_order makes a full search.
  std::size_t cursor = ~std::size_t{0};
  return read_original(at, bytes, cursor);
}

// Reads memory as it is and then undoes our changes in the copy: int3 bytes first, then patch
// tails, hops and retargeted displacements. Ranges that begin before `at` are looked for as well,
// as their last bytes may reach into it.
bool BreakpointTable::read_original(RemoteAddress at, std::span<std::uint8_t> bytes,
                                    std::size_t& cursor) const {
  if (!memory_.read(at, bytes)) return false;
  // The entries from 4 bytes before `at` (a patch may begin there) to the end.
  const std::vector<RemoteAddress>& order = addresses_in_order();
  const auto first =
      order.begin() + static_cast<std::ptrdiff_t>(first_in_order(
                          at - std::min<std::uint64_t>(at.value, patch_jump_size - 1), cursor));
  const std::uint64_t end = at.value + bytes.size();
  for (auto a = first; a != order.end() && a->value < end; ++a) {
    const Entry& entry = *entries_.find(*a);
    if (*a >= at && entry.present && entry.lifts == 0) bytes[a->value - at.value] = entry.original;
  }
  // A hop needs a patched host and unpatch takes it away, so a patch count of zero covers the hops
  // too.
  if (patch_count_ == 0 && retargeted_.empty()) return true;
  // The bytes after the first of each patch, which may begin before `at`.
  auto put_back = [&](std::uint64_t start, std::span<const std::uint8_t> original) {
    // Clips to the bytes asked for. With a 5-byte patch at 0x0FFE and a read from 0x1000, the tail
    // starts at 0x0FFF: its first byte is skipped and the other three fill places 0 to 2.
    for (std::size_t k = 0; k < original.size(); ++k) {
      std::uint64_t byte = start + k;
      if (byte >= at.value && byte < end) bytes[byte - at.value] = original[k];
    }
  };
  for (auto a = first; a != order.end() && a->value < end; ++a) {
    const Entry& entry = *entries_.find(*a);
    if (entry.patched) put_back(a->value + 1, std::span(entry.original_tail).first(entry.size - 1));
  }
  for (auto hop = hops_.lower_bound(at - std::min<std::uint64_t>(at.value, patch_jump_size - 1));
       hop != hops_.end() && hop->first.value < end; ++hop) {
    put_back(hop->first.value, hop->second.original);
  }
  for (auto branch = retargeted_.lower_bound(at - std::min<std::uint64_t>(at.value, 3));
       branch != retargeted_.end() && branch->first.value < end; ++branch) {
    for (const RetargetedBranch& b : block_entries_.at(branch->second).branches) {
      if (b.displacement == branch->first) put_back(b.displacement.value, b.original);
    }
  }
  return true;
}

// Lifts are counted, so several threads can step over one breakpoint: the first puts the original
// bytes back and the last lower() arms it again. The count rises for a removed breakpoint too,
// which tells insert() to leave the arming to lower().
void BreakpointTable::lift(RemoteAddress at) {
  Entry* it = entries_.find(at);
  if (!it) return;
  if (it->lifts++ != 0 || !it->present) return;
  if (it->patched) {
    write_patch_state(at, *it);
  } else {
    write_byte(at, it->original);
  }
}

void BreakpointTable::lower(RemoteAddress at) {
  Entry* it = entries_.find(at);
  if (!it || it->lifts == 0) return;
  if (--it->lifts != 0 || !it->present) return;
  if (it->patched) {
    write_patch_state(at, *it);
  } else {
    write_byte(at, int3_opcode);
  }
}

// Cleans another memory that holds a copy of our changes, leaving this table and its own memory as
// they are. A window that cannot be read whole is restored one breakpoint at a time, so the rest
// of it is not given up.
void BreakpointTable::restore_into(const ProcessMemory& other) const {
  std::vector<RemoteAddress> present;
  entries_.for_each([&present](RemoteAddress at, const Entry& entry) {
    if (entry.present) present.push_back(at);
  });
  std::sort(present.begin(), present.end());
  std::vector<std::uint8_t> window;
  for_each_window(present, [&](std::size_t first, std::size_t count) {
    auto run = std::span(present).subspan(first, count);
    RemoteAddress start = run.front();
    window.resize(run.back().value - start.value + 1);
    bool whole = other.read(start, window);
    for (RemoteAddress at : run) {
      const Entry& entry = *entries_.find(at);
      std::uint8_t byte = entry.original;
      if (whole) {
        window[at.value - start.value] = byte;
      } else {
        other.write(at, std::span(&byte, 1));
      }
    }
    if (whole) other.write(start, window);
    // A patch's other bytes, after the window (which read the jump's).
    for (RemoteAddress at : run) {
      const Entry& entry = *entries_.find(at);
      if (entry.patched) other.write(at + 1, std::span(entry.original_tail).first(entry.size - 1));
    }
  });
  // Hops and branches come after all windows, because a window is written back as it was read,
  // with our bytes still in these places.
  for (const auto& [at, hop] : hops_) other.write(at, hop.original);
  // Nothing of the copy reaches an entry stub now; closed, one would lead back anyway.
  for (const auto& [block, entry] : block_entries_) {
    for (const RetargetedBranch& branch : entry.branches) {
      other.write(branch.displacement, branch.original);
    }
    const std::uint8_t closed = entry_gate::closed;
    other.write(entry.stub + entry_gate::byte_offset, std::span(&closed, 1));
  }
}

}  // namespace brenk
