#include "ptrace/hit_recording.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "common/unique_fd.hpp"
#include "ptrace/hit_ring_layout.hpp"
#include "ptrace/remote_syscall.hpp"

namespace brenk {

namespace {

constexpr std::uint64_t page_size = 4096;
constexpr std::uint64_t lowest_mappable = 0x10000;
constexpr std::uint64_t gigabyte = std::uint64_t{1} << 30;
// Stubs take about 64 bytes; the longest is max_stub_size.
constexpr std::uint64_t bytes_per_stub = 80;
// A pointer the recorder cannot have loaded: the thread is named in the rest.
constexpr std::uint64_t named_thread = std::uint64_t{1} << 63;

std::uint64_t round_up(std::uint64_t n) { return (n + page_size - 1) / page_size * page_size; }

}  // namespace

std::optional<HitRecording> HitRecording::set_up(pid_t tid, const ProcessMemory& memory,
                                                 RemoteAddress site, std::uint64_t image_low,
                                                 std::size_t stubs, std::uint64_t capacity,
                                                 TscClock clock, std::string& why_not) {
  // Address space is cheap; pages are made only where stubs are written. Room
  // for breakpoints set later too.
  const std::uint64_t code_size =
      round_up(std::max<std::uint64_t>(4096 + bytes_per_stub * (stubs + 1024), 64 << 20));
  const std::uint64_t ring_size = round_up(hit_ring::bytes_for(capacity));
  const std::uint64_t both = code_size + ring_size;
  // Below the image, a little further down than the scratch area goes; else
  // above it, beyond where the heap starts.
  std::vector<std::uint64_t> hints;
  for (std::uint64_t gap : {std::uint64_t{32} << 20, std::uint64_t{256} << 20}) {
    if (image_low >= lowest_mappable + both + gap) hints.push_back(image_low - both - gap);
  }
  hints.push_back(image_low + gigabyte + gigabyte / 4);
  std::optional<std::uint64_t> code_at;
  for (std::uint64_t hint : hints) {
    hint &= ~(page_size - 1);
    if (remote_map_at(tid, memory, hint, code_size, PROT_READ | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, site)) {
      code_at = hint;
      break;
    }
  }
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
  if (fd < 0) {
    give_back_code();
    why_not = "the program cannot make a shared memory object (memfd_create: " +
              std::system_category().message(static_cast<int>(-fd)) + ")";
    return std::nullopt;
  }
  auto close_remote = [&] { remote_syscall(tid, memory, SYS_close, {static_cast<std::uint64_t>(fd), 0, 0, 0, 0, 0}, site); };
  std::optional<HitRing> ring;
  std::uint64_t ring_at = *code_at + code_size;
  try {
    if (remote_syscall(tid, memory, SYS_ftruncate,
                       {static_cast<std::uint64_t>(fd), ring_size, 0, 0, 0, 0}, site) != 0) {
      throw std::runtime_error("the shared memory object cannot be sized");
    }
    if (!remote_map_at(tid, memory, ring_at, ring_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                       static_cast<int>(fd), site) &&
        !(ring_at = *code_at - ring_size,
          remote_map_at(tid, memory, ring_at, ring_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                        static_cast<int>(fd), site))) {
      throw std::runtime_error("no room next to the stubs for the hit ring");
    }
    const std::string path = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    UniqueFd ours(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!ours) {
      remote_syscall(tid, memory, SYS_munmap, {ring_at, ring_size, 0, 0, 0, 0}, site);
      throw std::system_error(errno, std::system_category(), "cannot open " + path);
    }
    ring.emplace(HitRing::map(ours.get(), capacity));
  } catch (const std::exception& e) {
    close_remote();
    give_back_code();
    why_not = e.what();
    return std::nullopt;
  }
  close_remote();

  HitRecording recording(RemoteAddress{*code_at}, code_size, std::move(*ring), clock);
  std::vector<std::uint8_t> recorder = HitRecorder::code(*code_at, ring_at, capacity);
  if (!memory.write(recording.base_, recorder)) {
    why_not = "the recorder cannot be written";
    return std::nullopt;  // the areas stay mapped, unused
  }
  recording.used_ = (recorder.size() + 63) / 64 * 64;
  return recording;
}

std::optional<RemoteAddress> HitRecording::write_stub(RemoteAddress block,
                                                      std::span<const std::uint8_t> original,
                                                      std::size_t cover,
                                                      const ProcessMemory& memory) {
  if (used_ + HitStubWriter::max_stub_size > size_) return std::nullopt;
  const RemoteAddress at = base_ + used_;
  std::optional<HitStub> stub = writer_->write(block.value, original, at.value, base_.value, cover);
  if (!stub) return std::nullopt;
  const std::uint64_t step = (stub->code.size() + 15) / 16 * 16;
  if (holding_) {
    held_.insert(held_.end(), stub->code.begin(), stub->code.end());
    held_.resize(held_.size() + (step - stub->code.size()), 0xCC);
  } else if (!memory.write(at, stub->code)) {
    return std::nullopt;
  }
  used_ += step;
  stubs_.push_back(StubPlace{at, block, static_cast<std::uint32_t>(stub->code.size()),
                             static_cast<std::uint32_t>(stub->copies_at), boundaries_.size(),
                             static_cast<std::uint32_t>(stub->boundaries.size())});
  for (const auto& [in_stub, in_block] : stub->boundaries) {
    boundaries_.emplace_back(static_cast<std::uint32_t>(in_stub), static_cast<std::uint32_t>(in_block));
  }
  copies_.emplace_back(block, at + stub->copies_at);
  copies_sorted_ = false;
  return at;
}

void HitRecording::hold_stubs() {
  holding_ = true;
  held_from_ = used_;
  held_.clear();
}

bool HitRecording::write_held_stubs(const ProcessMemory& memory) {
  holding_ = false;
  std::vector<std::uint8_t> held = std::move(held_);
  held_.clear();
  return held.empty() || memory.write(base_ + held_from_, held);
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
  if (it == copies_.begin() || std::prev(it)->first != block) return std::nullopt;
  return std::prev(it)->second;
}

std::optional<RemoteAddress> HitRecording::origin_of(RemoteAddress pc) const {
  auto it = std::upper_bound(stubs_.begin(), stubs_.end(), pc,
                             [](RemoteAddress a, const StubPlace& s) { return a < s.at; });
  if (it == stubs_.begin()) return std::nullopt;
  const StubPlace& place = *std::prev(it);
  const std::uint64_t offset = pc.value - place.at.value;
  if (offset >= place.size) return std::nullopt;
  for (std::size_t i = 0; i < place.boundary_count; ++i) {
    const auto& [in_stub, in_block] = boundaries_[place.first_boundary + i];
    if (in_stub == offset) return place.block + in_block;
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, RemoteAddress>> HitRecording::answer_thread_pointer_fault(
    RemoteAddress pc, pid_t tid) const {
  if (pc != base_ + HitRecorder::thread_pointer_load) return std::nullopt;
  return std::pair{named_thread | static_cast<std::uint64_t>(tid),
                   pc + HitRecorder::thread_pointer_load_size};
}

void HitRecording::learn_thread(pid_t tid, std::uint64_t fs_base) {
  if (fs_base == 0) return;
  if (auto old = pointers_by_thread_.find(tid); old != pointers_by_thread_.end()) {
    if (old->second == fs_base) return;
    threads_by_pointer_.erase(old->second);
  }
  pointers_by_thread_[tid] = fs_base;
  threads_by_pointer_[fs_base] = tid;
}

void HitRecording::forget_thread(pid_t tid) {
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
    if (unknown >= 0) return leader;
    unknown = tid;
  }
  if (unknown < 0) return leader;
  learn_thread(unknown, pointer);
  return unknown;
}

}  // namespace brenk
