#include "ptrace/hit_recording.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/unique_fd.hpp"
#include "ptrace/hit_ring_layout.hpp"
#include "ptrace/page_population.hpp"
#include "ptrace/remote_syscall.hpp"

namespace brenk {

namespace {

constexpr std::uint64_t page_size = 4096;
constexpr std::uint64_t lowest_mappable = 0x10000;
constexpr std::uint64_t gigabyte = std::uint64_t{1} << 30;
// Stubs take about 64 bytes; the longest is max_stub_size.
constexpr std::uint64_t bytes_per_stub = 80;
// The stubs that write_stubs' parts write at once: bytes.
constexpr std::size_t written_run = std::size_t{256} << 10;
// A pointer the recorder cannot have loaded: the thread is named in the rest.
constexpr std::uint64_t named_thread = std::uint64_t{1} << 63;

// Rounds up to whole pages: 4097 gives 8192, 4096 stays 4096.
std::uint64_t round_up(std::uint64_t n) { return (n + page_size - 1) / page_size * page_size; }

// Room for `more` elements, growing as push_back would: a small batch after a
// large one does not copy it all again.
template <class Vector>
void room_for(Vector& v, std::size_t more) {
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.size()));
}

}  // namespace

namespace {

// Maps `size` bytes of fresh code area within reach of `near`: below it, a
// little further down than the scratch area goes; else above it, beyond
// where the heap starts.
std::optional<std::uint64_t> map_code_area(pid_t tid, const ProcessMemory& memory,
                                           RemoteAddress site, std::uint64_t near,
                                           std::uint64_t size, std::uint64_t ring_size) {
  // The hints leave room for the ring as well, since map_ring_view first tries the space right
  // behind the code.
  const std::uint64_t both = size + ring_size;
  std::vector<std::uint64_t> hints;
  for (std::uint64_t gap : {std::uint64_t{32} << 20, std::uint64_t{256} << 20}) {
    // The test keeps the subtraction from wrapping below zero. For `near` = 0x400000 neither gap
    // fits, as `both` alone is at least 64 MiB, and only the hint above remains: 0x400000 +
    // 0x50000000 = 0x50400000.
    if (near >= lowest_mappable + both + gap) hints.push_back(near - both - gap);
  }
  hints.push_back(near + gigabyte + gigabyte / 4);
  for (std::uint64_t hint : hints) {
    // Rounded down, because a mapping has to start on a page boundary.
    hint &= ~(page_size - 1);
    if (remote_map_at(tid, memory, hint, size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, site)) {
      return hint;
    }
  }
  return std::nullopt;
}

// Maps a view of the ring `fd` right after the code area at `code_at`, or
// right before it. Answers where, or nullopt.
std::optional<std::uint64_t> map_ring_view(pid_t tid, const ProcessMemory& memory,
                                           RemoteAddress site, std::uint64_t code_at,
                                           std::uint64_t code_size, std::uint64_t ring_size,
                                           std::int64_t fd) {
  // Both places touch the code area, so the ring stays about as near to the stubs as they are to
  // each other.
  for (std::uint64_t at : {code_at + code_size, code_at - ring_size}) {
    if (remote_map_at(tid, memory, at, ring_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                      static_cast<int>(fd), site)) {
      return at;
    }
  }
  return std::nullopt;
}

}  // namespace

// Works in the order code area, memory object, ring view, our own mapping, recorder, since each
// step uses the result of the one before. Failures of the first area end the set-up with `why_not`
// filled in; failures for `also_near` only leave that area out.
std::optional<HitRecording> HitRecording::set_up(pid_t tid, const ProcessMemory& memory,
                                                 RemoteAddress site, std::uint64_t image_low,
                                                 const std::vector<std::uint64_t>& also_near,
                                                 std::size_t stubs, std::uint64_t capacity,
                                                 TscClock clock, std::string& why_not) {
  // Address space is cheap; pages are made only where stubs are written. Room
  // for breakpoints set later too.
  const std::uint64_t code_size =
      round_up(std::max<std::uint64_t>(4096 + bytes_per_stub * (stubs + 1024), 64 << 20));
  const std::uint64_t ring_size = round_up(hit_ring::bytes_for(capacity));
  std::optional<std::uint64_t> code_at =
      map_code_area(tid, memory, site, image_low, code_size, ring_size);
  if (!code_at) {
    why_not = "no room near the program for the recording stubs";
    return std::nullopt;
  }
  auto give_back_code = [&] {
    remote_syscall(tid, memory, SYS_munmap, {*code_at, code_size, 0, 0, 0, 0}, site);
  };

  // The memory object: made by the program, opened by us through /proc.
  // Its name is the empty string at the start of the fresh (zeroed) code area.
  std::int64_t fd = remote_syscall(tid, memory, SYS_memfd_create, {*code_at, MFD_CLOEXEC, 0, 0, 0, 0},
                                   site);
  // A failed remote call answers the negated errno, hence the sign change for the message.
  if (fd < 0) {
    give_back_code();
    why_not = "the program cannot make a shared memory object (memfd_create: " +
              std::system_category().message(static_cast<int>(-fd)) + ")";
    return std::nullopt;
  }
  // The descriptor is needed only while views are being mapped; a mapping keeps the memory object
  // alive after the close.
  auto close_remote = [&] { remote_syscall(tid, memory, SYS_close, {static_cast<std::uint64_t>(fd), 0, 0, 0, 0, 0}, site); };
  std::optional<HitRing> ring;
  std::optional<std::uint64_t> ring_at;
  try {
    if (remote_syscall(tid, memory, SYS_ftruncate,
                       {static_cast<std::uint64_t>(fd), ring_size, 0, 0, 0, 0}, site) != 0) {
      throw std::runtime_error("the shared memory object cannot be sized");
    }
    ring_at = map_ring_view(tid, memory, site, *code_at, code_size, ring_size, fd);
    if (!ring_at) throw std::runtime_error("no room next to the stubs for the hit ring");
    // Opening the thread's descriptor through /proc gives this process the same memory object, so
    // both sides see the same slots.
    const std::string path = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    UniqueFd ours(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!ours) {
      remote_syscall(tid, memory, SYS_munmap, {*ring_at, ring_size, 0, 0, 0, 0}, site);
      throw std::system_error(errno, std::system_category(), "cannot open " + path);
    }
    ring.emplace(HitRing::map(ours.get(), capacity));
  } catch (const std::exception& e) {
    close_remote();
    give_back_code();
    why_not = e.what();
    return std::nullopt;
  }

  HitRecording recording(std::move(*ring), clock);
  auto add_recorder = [&](std::uint64_t at, std::uint64_t ring_view) {
    // Each recorder is made for the ring view of its own area, as the views lie at different
    // addresses though they show one ring.
    std::vector<std::uint8_t> recorder = HitRecorder::code(at, ring_view, capacity);
    if (!memory.write(RemoteAddress{at}, recorder)) return false;
    Area area;
    area.base = RemoteAddress{at};
    area.size = code_size;
    // Stubs start at the next multiple of 64: a recorder of 130 bytes gives 192.
    area.used = (recorder.size() + 63) / 64 * 64;
    recording.areas_.push_back(std::move(area));
    return true;
  };
  if (!add_recorder(*code_at, *ring_at)) {
    close_remote();
    why_not = "the recorder cannot be written";
    return std::nullopt;  // the areas stay mapped, unused
  }
  // Code far away (the shared libraries) gets an area of its own where room
  // is found; without one, its blocks stay traps.
  for (std::uint64_t near : also_near) {
    // An address already within reach of an earlier area, or given twice, needs no further one.
    if (recording.area_near(RemoteAddress{near})) continue;
    std::optional<std::uint64_t> at = map_code_area(tid, memory, site, near, code_size, ring_size);
    if (!at) continue;
    std::optional<std::uint64_t> view = map_ring_view(tid, memory, site, *at, code_size, ring_size, fd);
    if (!view || !add_recorder(*at, *view)) {
      remote_syscall(tid, memory, SYS_munmap, {*at, code_size, 0, 0, 0, 0}, site);
    }
  }
  close_remote();
  return recording;
}

const HitRecording::Area* HitRecording::area_holding(RemoteAddress pc) const {
  for (const Area& area : areas_) {
    // Compared with `used`, not `size`: the part not yet filled holds no code a thread could be
    // in.
    if (pc >= area.base && pc.value < area.base.value + area.used) return &area;
  }
  return nullptr;
}

HitRecording::Area* HitRecording::area_near(RemoteAddress block) {
  // A stub's jump back and the jump to it are rel32; copies of rip-relative
  // operands reach from it too: the area lies within a gigabyte and a half.
  constexpr std::uint64_t reach = gigabyte + gigabyte / 2;
  for (Area& area : areas_) {
    const std::uint64_t low = area.base.value;
    const std::uint64_t high = low + area.size;
    // Inside the area the distance is 0, and outside it is measured to the low end, where the
    // recorder lies. A block at 0x400000 with an area at 0x50400000 is 1.25 GiB away, under the
    // limit of 1.5. The first area that fits is taken.
    const std::uint64_t distance = block.value < low    ? low - block.value
                                   : block.value > high ? block.value - low
                                                        : 0;
    if (distance < reach) return &area;
  }
  return nullptr;
}

std::optional<RemoteAddress> HitRecording::write_stub(
    RemoteAddress block, std::span<const std::uint8_t> original, std::size_t cover,
    const ProcessMemory& memory, const BranchAim& aim, std::span<const StubInstruction> known) {
  return place_stub(
      block, memory, true, [&](HitStub& stub, std::uint64_t at, std::uint64_t recorder) {
        return writer_->write_into(stub, block.value, original, known, at, recorder, cover, aim);
      });
}

std::optional<RemoteAddress> HitRecording::write_entry_stub(RemoteAddress block,
                                                            std::span<const std::uint8_t> original,
                                                            std::size_t cover,
                                                            const ProcessMemory& memory,
                                                            const BranchAim& aim) {
  return place_stub(block, memory, false,
                    [&](HitStub& stub, std::uint64_t at, std::uint64_t recorder) {
                      std::optional<HitStub> made =
                          writer_->write_entry(block.value, original, at, recorder, cover, aim);
                      if (made) stub = std::move(*made);
                      return made.has_value();
                    });
}

template <class Make>
std::optional<RemoteAddress> HitRecording::place_stub(RemoteAddress block,
                                                      const ProcessMemory& memory, bool patched,
                                                      Make&& make) {
  Area* area = area_near(block);
  if (!area || area->used + HitStubWriter::max_stub_size + 16 > area->size) return std::nullopt;
  const RemoteAddress at = area->base + area->used;
  HitStub& stub = stub_;
  if (!make(stub, at.value, area->base.value)) return std::nullopt;
  stub_boundaries_.clear();
  for (const auto& [in_stub, in_block] : stub.boundaries) {
    stub_boundaries_.emplace_back(static_cast<std::uint32_t>(in_stub),
                                  static_cast<std::uint32_t>(in_block));
  }
  const std::uint64_t step = (stub.code.size() + 15) / 16 * 16;
  if (holding_) {
    if (area->held.empty() || area->held.back().at + area->held.back().bytes.size() != at) {
      area->held.push_back(HeldRun{at, {}});
    }
    std::vector<std::uint8_t>& held = area->held.back().bytes;
    held.insert(held.end(), stub.code.begin(), stub.code.end());
    held.resize(held.size() + (step - stub.code.size()), 0xCC);
  } else if (!memory.write(at, stub.code)) {
    return std::nullopt;
  }
  note_stub(*area, block, stub.code.size(), stub.copies_at, stub_boundaries_, patched);
  return at;
}

void HitRecording::note_stub(Area& area, RemoteAddress block, std::size_t size,
                             std::size_t copies_at,
                             std::span<const std::pair<std::uint32_t, std::uint32_t>> boundaries,
                             bool patched) {
  const RemoteAddress at = area.base + area.used;
  area.used += (size + 15) / 16 * 16;
  area.stubs.push_back(StubPlace{at, block, static_cast<std::uint32_t>(size),
                                 static_cast<std::uint32_t>(copies_at), boundaries_.size(),
                                 static_cast<std::uint32_t>(boundaries.size())});
  boundaries_.insert(boundaries_.end(), boundaries.begin(), boundaries.end());
  if (patched) {
    copies_.emplace_back(block, at + copies_at);
    copies_sorted_ = false;
  }
}

std::vector<HitRecording::StubMade> HitRecording::write_stubs(
    std::size_t count, const std::function<StubAsked(std::size_t)>& asked,
    const ProcessMemory& memory, const WorkParts& parts,
    std::span<const HitStubWriter* const> writers, const BranchAim& aim,
    const std::function<void(std::uint64_t)>& on_aimed) {
  // As write_stub() tries each: with its cover, else with the fallback; 0
  // when neither can be made.
  auto try_make = [](const HitStubWriter& writer, HitStub& stub, const StubAsked& a,
                     std::uint64_t at, std::uint64_t recorder, const BranchAim& by) -> int {
    if (writer.write_into(stub, a.block.value, a.original, a.known, at, recorder, a.cover, by)) {
      return 1;
    }
    if (a.fallback_cover != 0 && a.fallback_cover < a.cover &&
        writer.write_into(stub, a.block.value, a.original, a.known, at, recorder,
                          a.fallback_cover, by)) {
      return 2;
    }
    return 0;
  };

  // First each stub's area (none: no area near) and its length wherever its
  // area's free room begins (0: none made).
  constexpr std::uint8_t no_area = 0xFF;
  if (areas_.size() >= no_area || !holding_) throw std::logic_error("write_stubs: stubs not held");
  std::vector<std::uint8_t> area_of(count);
  std::vector<std::uint16_t> length(count);
  parts.run([&](std::size_t part, std::size_t from, std::size_t to) {
    HitStub stub;
    for (std::size_t i = from; i < to; ++i) {
      const StubAsked a = asked(i);
      const Area* area = area_near(a.block);
      area_of[i] = area ? static_cast<std::uint8_t>(area - areas_.data()) : no_area;
      if (!area) continue;
      const std::uint64_t at = area->base.value + area->used;
      if (try_make(*writers[part], stub, a, at, area->base.value, aim) != 0) {
        length[i] = static_cast<std::uint16_t>(stub.code.size());
      }
    }
  });
  // Where those lengths place them, with room left for each (0: no room).
  std::vector<StubMade> made;
  made.reserve(count);
  populate_room(made, count, parts.count());
  made.resize(count);
  std::vector<std::size_t> in_area(areas_.size());
  {
    std::vector<std::uint64_t> used(areas_.size());
    for (std::size_t a = 0; a < areas_.size(); ++a) used[a] = areas_[a].used;
    for (std::size_t i = 0; i < count; ++i) {
      if (area_of[i] == no_area) continue;
      const Area& area = areas_[area_of[i]];
      std::uint64_t& u = used[area_of[i]];
      if (u + HitStubWriter::max_stub_size + 16 > area.size) continue;
      made[i].at = RemoteAddress{area.base.value + u};
      u += (length[i] + 15u) / 16 * 16;
      ++in_area[area_of[i]];
    }
  }
  // The room for what is noted of them, made present meanwhile.
  std::size_t placed = 0;
  for (std::size_t a = 0; a < areas_.size(); ++a) {
    room_for(areas_[a].stubs, in_area[a]);
    placed += in_area[a];
  }
  room_for(boundaries_, 3 * placed);
  room_for(copies_, placed);
  std::thread populating([&] {
    for (std::size_t a = 0; a < areas_.size(); ++a) populate_room(areas_[a].stubs, in_area[a], 2);
    populate_room(boundaries_, 3 * placed, 2);
    populate_room(copies_, placed, 2);
  });

  // Then each made again there and written by its part (nothing runs a stub
  // while they are held), padded as place_stub pads it, in runs of a buffer
  // used again; the first whose length is not the one foreseen ends what the
  // parts may keep.
  struct Kept {
    std::uint32_t boundaries_from, aimed_from;
    std::uint16_t size, copies_at;
    std::uint8_t boundary_count, aimed_count;
    bool whole;
  };
  struct Run {
    RemoteAddress at;
    std::vector<std::uint8_t> code;
    std::uint64_t from = 0, to = 0;  // all that the part wrote in the area
  };
  struct Part {
    std::vector<Run> runs;  // for each area
    bool failed = false;    // a write
    std::vector<std::pair<std::uint32_t, std::uint32_t>> boundaries;
    std::vector<std::uint64_t> aimed;
    std::vector<Kept> kept;  // one a stub of the part, up to a wrong one
    bool wrong = false;
  };
  std::vector<Part> out(parts.count());
  parts.run([&](std::size_t part, std::size_t from, std::size_t to) {
    Part& p = out[part];
    p.runs.resize(areas_.size());
    auto flush = [&](Run& run) {
      if (run.code.empty()) return;
      if (!memory.write(run.at, run.code)) p.failed = true;
      if (run.from == run.to) run.from = run.at.value;
      run.to = run.at.value + run.code.size();
      run.code.clear();
    };
    p.kept.reserve(to - from);
    p.boundaries.reserve(3 * (to - from));
    HitStub stub;
    const BranchAim noted = [&](std::uint64_t target) {
      std::optional<std::uint64_t> to_stub = aim(target);
      if (to_stub) p.aimed.push_back(target);
      return to_stub;
    };
    for (std::size_t i = from; i < to; ++i) {
      Kept k{static_cast<std::uint32_t>(p.boundaries.size()),
             static_cast<std::uint32_t>(p.aimed.size()), 0, 0, 0, 0, false};
      if (made[i].at) {
        const Area& area = areas_[area_of[i]];
        const int how = try_make(*writers[part], stub, asked(i), made[i].at->value,
                                 area.base.value, aim ? noted : BranchAim{});
        if ((how == 0 ? 0 : stub.code.size()) != length[i]) {
          p.wrong = true;
          break;
        }
        if (how != 0) {
          Run& run = p.runs[area_of[i]];
          if (run.code.size() >= written_run ||
              (!run.code.empty() && run.at + run.code.size() != *made[i].at)) {
            flush(run);
          }
          if (run.code.empty()) {
            run.at = *made[i].at;
            run.code.reserve(written_run + HitStubWriter::max_stub_size + 16);
          }
          std::vector<std::uint8_t>& code = run.code;
          code.insert(code.end(), stub.code.begin(), stub.code.end());
          code.resize(code.size() + (length[i] + 15u) / 16 * 16 - length[i], 0xCC);
          k.size = length[i];
          k.copies_at = static_cast<std::uint16_t>(stub.copies_at);
          for (const auto& [in_stub, in_block] : stub.boundaries) {
            p.boundaries.emplace_back(static_cast<std::uint32_t>(in_stub),
                                      static_cast<std::uint32_t>(in_block));
          }
          k.boundary_count = static_cast<std::uint8_t>(p.boundaries.size() - k.boundaries_from);
          k.whole = how == 1;
        }
      }
      k.aimed_count = static_cast<std::uint8_t>(p.aimed.size() - k.aimed_from);
      p.kept.push_back(k);
    }
    for (Run& run : p.runs) flush(run);
  });
  populating.join();

  // Kept in order up to the first wrong one, each part's code as it is; from
  // there on one by one.
  std::size_t next = 0;
  std::size_t part = 0;
  for (; part < out.size(); ++part) {
    Part& p = out[part];
    if (p.failed) held_write_failed_ = true;
    for (const Kept& k : p.kept) {
      const std::size_t i = next++;
      for (std::uint32_t a = 0; a < k.aimed_count; ++a) on_aimed(p.aimed[k.aimed_from + a]);
      if (k.size == 0) {
        made[i].at.reset();
        continue;
      }
      note_stub(areas_[area_of[i]], asked(i).block, k.size, k.copies_at,
                std::span(p.boundaries).subspan(k.boundaries_from, k.boundary_count), true);
      made[i].whole = k.whole;
    }
    if (p.wrong) break;
  }
  // What the later parts wrote is written again one by one: the area as it
  // was (fresh, zero) until then.
  std::vector<std::uint8_t> zeros;
  for (++part; part < out.size(); ++part) {
    for (const Run& run : out[part].runs) {
      for (std::uint64_t at = run.from; at < run.to;) {
        zeros.resize(std::min<std::uint64_t>(run.to - at, written_run));
        if (!memory.write(RemoteAddress{at}, zeros)) held_write_failed_ = true;
        at += zeros.size();
      }
    }
  }
  const BranchAim aim_noted = [&](std::uint64_t target) {
    std::optional<std::uint64_t> to_stub = aim ? aim(target) : std::nullopt;
    if (to_stub) on_aimed(target);
    return to_stub;
  };
  for (; next < count; ++next) {
    const StubAsked a = asked(next);
    std::optional<RemoteAddress> at =
        write_stub(a.block, a.original, a.cover, memory, aim_noted, a.known);
    const bool whole = at.has_value();
    if (!at && a.fallback_cover != 0 && a.fallback_cover < a.cover) {
      at = write_stub(a.block, a.original, a.fallback_cover, memory, aim_noted, a.known);
    }
    made[next] = StubMade{at, whole};
  }
  return made;
}

void HitRecording::hold_stubs(std::size_t expected) {
  holding_ = true;
  // Address space only: pages are made where stubs are written.
  room_for(boundaries_, 3 * expected);
  room_for(copies_, expected);
  for (Area& area : areas_) {
    area.held.clear();
    room_for(area.stubs, expected);
  }
}

bool HitRecording::write_held_stubs(const ProcessMemory& memory) {
  holding_ = false;
  bool written = !std::exchange(held_write_failed_, false);
  for (Area& area : areas_) {
    for (const HeldRun& run : area.held) {
      if (!memory.write(run.at, run.bytes)) written = false;
    }
    area.held.clear();
  }
  return written;
}

std::optional<RemoteAddress> HitRecording::copies_of(RemoteAddress block) const {
  auto by_block = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!copies_sorted_) {
    // Stable: of a block's stubs, the latest stays last.
    std::stable_sort(copies_.begin(), copies_.end(), by_block);
    copies_sorted_ = true;
  }
  auto it = std::upper_bound(copies_.begin(), copies_.end(), std::pair{block, RemoteAddress{}},
                             by_block);
  // The search compares blocks only and stops just past the last entry of `block`. Among stubs for
  // A, B, B, C, a search for B stops at C, and the entry before it is B's latest.
  if (it == copies_.begin() || std::prev(it)->first != block) return std::nullopt;
  return std::prev(it)->second;
}

std::optional<RemoteAddress> HitRecording::origin_of(RemoteAddress pc) const {
  const Area* area = area_holding(pc);
  if (!area) return std::nullopt;
  // Finds the last stub that starts at or before `pc`; the size test then rules out the padding
  // behind it.
  auto it = std::upper_bound(area->stubs.begin(), area->stubs.end(), pc,
                             [](RemoteAddress a, const StubPlace& s) { return a < s.at; });
  if (it == area->stubs.begin()) return std::nullopt;
  const StubPlace& place = *std::prev(it);
  const std::uint64_t offset = pc.value - place.at.value;
  if (offset >= place.size) return std::nullopt;
  for (std::size_t i = 0; i < place.boundary_count; ++i) {
    const auto& [in_stub, in_block] = boundaries_[place.first_boundary + i];
    // Only an exact boundary counts: in the middle of a copied instruction or an emulated branch
    // there is no matching place in the block.
    if (in_stub == offset) return place.block + in_block;
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, RemoteAddress>> HitRecording::answer_thread_pointer_fault(
    RemoteAddress pc, pid_t tid) const {
  if (std::none_of(areas_.begin(), areas_.end(), [pc](const Area& area) {
        return pc == area.base + HitRecorder::thread_pointer_load;
      })) {
    return std::nullopt;
  }
  // The top bit marks the value as a thread id: thread 77 becomes 0x800000000000004D, which
  // thread_of_unknown turns back into 77.
  return std::pair{named_thread | static_cast<std::uint64_t>(tid),
                   pc + HitRecorder::thread_pointer_load_size};
}

void HitRecording::learn_thread(pid_t tid, std::uint64_t fs_base) {
  if (fs_base == 0) return;
  last_pointer_ = 0;
  if (auto old = pointers_by_thread_.find(tid); old != pointers_by_thread_.end()) {
    if (old->second == fs_base) return;
    threads_by_pointer_.erase(old->second);
  }
  pointers_by_thread_[tid] = fs_base;
  threads_by_pointer_[fs_base] = tid;
}

void HitRecording::forget_thread(pid_t tid) {
  last_pointer_ = 0;
  auto it = pointers_by_thread_.find(tid);
  if (it == pointers_by_thread_.end()) return;
  if (auto back = threads_by_pointer_.find(it->second);
      back != threads_by_pointer_.end() && back->second == tid) {
    threads_by_pointer_.erase(back);
  }
  pointers_by_thread_.erase(it);
}

pid_t HitRecording::thread_of_unknown(std::uint64_t pointer, const ThreadList& threads,
                                      pid_t leader) {
  if (pointer & named_thread) return static_cast<pid_t>(pointer & ~named_thread);
  // The one thread whose pointer is not known yet has this one.
  pid_t unknown = -1;
  for (pid_t tid : threads()) {
    if (pointers_by_thread_.count(tid)) continue;
    // A second unknown thread makes the choice ambiguous, so the leader is answered and nothing is
    // learned.
    if (unknown >= 0) return leader;
    unknown = tid;
  }
  if (unknown < 0) return leader;
  // Once learned, the pointer is found in the map by the next slot, without asking for the thread
  // list again.
  learn_thread(unknown, pointer);
  return unknown;
}

}  // namespace brenk
