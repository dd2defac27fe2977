/*
 * Builds an address-to-bytes map of the program and answers lookups in it. The constructor gathers
 * regions from the sections or else the segments, sorts them, trims overlaps and copies the
 * executable ones into a second list. The lookups go through one binary search, which relies on
 * that order and on the absence of overlap. Regions are views, so the memory behind the spans must
 * outlive this object.
 */
#include "elf/program_bytes.hpp"

#include <algorithm>

#include "common/hex.hpp"

namespace brenk {

ProgramBytes::ProgramBytes(const ElfImage& image) {
  bool code_in_sections = false;
  for (const ElfSection& section : image.sections()) {
    if (!section.mapped) continue;
    all_.push_back({section.address, image.contents(section), section.executable()});
    code_in_sections = code_in_sections || section.executable();
  }
  // Without section headers, or with none that agree with the segments about
  // code, the segments tell what is loaded where.
  if (!code_in_sections) {
    // Mapped data sections gathered above go too, since segments would cover the same addresses
    // again.
    all_.clear();
    for (const GElf_Phdr& segment : image.load_segments()) {
      if (segment.p_filesz == 0) continue;
      const std::uint64_t size = std::min(segment.p_filesz, segment.p_memsz);
      all_.push_back(
          {segment.p_vaddr,
           image.file_bytes(segment.p_offset, size, "segment at " + hex(segment.p_vaddr)),
           (segment.p_flags & PF_X) != 0});
    }
  }
  // Sorted by start; a region that overlaps the one before it (a corrupt file)
  // is cut so that every address has one owner.
  std::stable_sort(all_.begin(), all_.end(),
                   [](const ByteRegion& a, const ByteRegion& b) { return a.start < b.start; });
  std::vector<ByteRegion> kept;
  kept.reserve(all_.size());
  for (ByteRegion region : all_) {
    // Regions at 0x1000-0x1100 and 0x1080-0x1200 give a cut of 0x80, so the second becomes
    // 0x1100-0x1200. One that lies wholly inside its predecessor is dropped.
    if (!kept.empty() && region.start < kept.back().end()) {
      const std::uint64_t cut = kept.back().end() - region.start;
      if (cut >= region.bytes.size()) continue;
      region.start += cut;
      region.bytes = region.bytes.subspan(static_cast<std::size_t>(cut));
    }
    kept.push_back(region);
  }
  all_ = std::move(kept);
  for (const ByteRegion& region : all_)
    if (region.executable) code_.push_back(region);
}

const ByteRegion* ProgramBytes::find(const std::vector<ByteRegion>& regions,
                                     std::uint64_t address) {
  // Finds the first region that starts after the address; the one before it is the sole candidate,
  // as regions do not overlap.
  auto it = std::upper_bound(regions.begin(), regions.end(), address,
                             [](std::uint64_t a, const ByteRegion& r) { return a < r.start; });
  if (it == regions.begin()) return nullptr;
  --it;
  return address - it->start < it->bytes.size() ? &*it : nullptr;
}

const ByteRegion* ProgramBytes::code_at(std::uint64_t address) const {
  return find(code_, address);
}

std::span<const std::uint8_t> ProgramBytes::from(std::uint64_t address) const {
  const ByteRegion* region = find(all_, address);
  if (!region) return {};
  return region->bytes.subspan(static_cast<std::size_t>(address - region->start));
}

std::span<const std::uint8_t> ProgramBytes::read(std::uint64_t address, std::uint64_t size) const {
  const ByteRegion* region = find(all_, address);
  if (!region) return {};
  const std::uint64_t offset = address - region->start;
  // Comparing with what is left of the region avoids the overflow that offset + size could have
  // with a huge size.
  if (size > region->bytes.size() - offset) return {};
  return region->bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

}  // namespace brenk
