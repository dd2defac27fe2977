/*
 * Finds room for a scratch area near the executable, puts a syscall instruction at its start and
 * fills the rest with relocated instructions, one after another. `resume_point` writes a copy on
 * first use and remembers the answer, while `origin_of` maps a pc in a copy back to the program's
 * code. Space is only ever handed out, never taken back.
 */
#include "ptrace/out_of_line_code.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ptrace/remote_syscall.hpp"

namespace brenk {

namespace {

constexpr std::uint64_t page_size = 4096;
// The kernel's usual mmap_min_addr; nothing is mapped below it.
constexpr std::uint64_t lowest_mappable = 0x10000;
constexpr std::uint64_t user_space_end = std::uint64_t{1} << 47;
// The longest x86 instruction.
constexpr std::size_t max_instruction = 15;
// The syscall site at the start of the area, padded so copies stay aligned.
constexpr std::uint8_t syscall_site_code[16] = {0x0F, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                                0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};

// Starts inverted, so the first mapping sets both bounds; a `high` still 0 means that none
// matched.
struct Range {
  std::uint64_t low = ~std::uint64_t{0};
  std::uint64_t high = 0;
};

// The span of the mappings of the process's executable file.
std::optional<Range> image_range(pid_t pid) {
  std::error_code error;
  std::string proc = "/proc/" + std::to_string(pid);
  std::string exe = std::filesystem::read_symlink(proc + "/exe", error).string();
  if (error) return std::nullopt;
  std::ifstream maps(proc + "/maps");
  Range range;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string span, perms, offset, device, inode, path;
    fields >> span >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (path != exe) continue;
    std::uint64_t low = 0, high = 0;
    if (std::sscanf(span.c_str(), "%lx-%lx", &low, &high) != 2) continue;
    range.low = std::min(range.low, low);
    range.high = std::max(range.high, high);
  }
  if (range.high == 0) return std::nullopt;
  return range;
}

}  // namespace

std::optional<RemoteAddress> map_scratch_near_image(pid_t pid, const ProcessMemory& memory,
                                                    std::uint64_t size) {
  std::optional<Range> image = image_range(pid);
  if (!image) return std::nullopt;
  // Below the image first: above it lies the heap's way up.
  constexpr std::uint64_t gigabyte = std::uint64_t{1} << 30;
  std::vector<std::uint64_t> hints;
  // The comparison also keeps the subtraction from wrapping. For an image at 0x400000 and a size
  // of 0x10000 this gives 0x3f0000, while the hint 16 MiB lower is left out.
  if (image->low >= lowest_mappable + size) hints.push_back(image->low - size);
  if (image->low >= lowest_mappable + size + 16 * (std::uint64_t{1} << 20)) {
    hints.push_back(image->low - size - 16 * (std::uint64_t{1} << 20));
  }
  hints.push_back(image->high + gigabyte);
  hints.push_back(image->high + gigabyte + gigabyte / 2);
  for (std::uint64_t hint : hints) {
    // Rounding down, not up, keeps a hint below the image from running into it when `size` is not
    // a whole number of pages.
    hint &= ~(page_size - 1);
    if (hint < lowest_mappable || hint + size > user_space_end) continue;
    if (remote_map_at(pid, memory, hint, size, PROT_READ | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1)) {
      return RemoteAddress{hint};
    }
  }
  return std::nullopt;
}

std::optional<OutOfLineCode> OutOfLineCode::create(RemoteAddress base, std::uint64_t size,
                                                   const ProcessMemory& memory) {
  // The area must hold the 16-byte syscall site and at least as much again for copies.
  if (size < 2 * sizeof syscall_site_code || !memory.write(base, syscall_site_code)) {
    return std::nullopt;
  }
  OutOfLineCode code(base, size);
  code.used_ = sizeof syscall_site_code;
  return code;
}

std::optional<RemoteAddress> OutOfLineCode::origin_of(RemoteAddress pc) const {
  // The candidate is the last copy starting at or before `pc`. For a 3-byte plain copy at 0x1010
  // of code from 0x400500, 0x1010 gives 0x400500, 0x1013 gives 0x400503 and 0x1011 gives nullopt.
  auto it = copies_.upper_bound(pc);
  if (it == copies_.begin()) return std::nullopt;
  --it;
  const auto& [place, copy] = *it;
  if (pc == place) return copy.from;
  if (copy.copied > 0 && pc == place + copy.copied) return copy.from + copy.copied;
  return std::nullopt;
}

std::optional<RemoteAddress> OutOfLineCode::resume_point(RemoteAddress at,
                                                         const BreakpointTable& table) {
  // A remembered nullopt is returned as well, so an instruction that failed once is not tried
  // again until `forget` drops it.
  if (auto known = resume_points_.find(at); known != resume_points_.end()) return known->second;

  std::optional<RemoteAddress> point;
  std::array<std::uint8_t, max_instruction> bytes{};
  // Never read past the page end when the next page may not exist.
  std::size_t length = std::min<std::uint64_t>(max_instruction, page_size - at.value % page_size);
  bool whole = table.read_original(at, bytes);
  if (whole || table.read_original(at, std::span(bytes).first(length))) {
    RemoteAddress place = base_ + used_;
    std::span<const std::uint8_t> code(bytes.data(), whole ? bytes.size() : length);
    // The code is valid only at `place`, since its displacements are computed for that address.
    std::optional<Relocation> moved = relocator_.relocate(code, at.value, place.value);
    if (moved && moved->code.empty()) {
      point = RemoteAddress{moved->resume_at};
    } else if (moved && used_ + moved->code.size() <= size_ &&
               table.memory().write(place, moved->code)) {
      // Advances only after a successful write, so a failed one uses up no space.
      used_ += moved->code.size();
      copies_.emplace(place, Copy{at, moved->copied});
      point = place;
    }
  }
  resume_points_.emplace(at, point);
  return point;
}

void OutOfLineCode::forget(RemoteAddress from, RemoteAddress to) {
  // `copies_` and `used_` stay as they are: `origin_of` still answers for a thread inside an old
  // copy, and a later `resume_point` writes a new one.
  std::erase_if(resume_points_, [from, to](const auto& known) {
    return known.first >= from && known.first < to;
  });
}

}  // namespace brenk
