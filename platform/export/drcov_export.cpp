#include "export/drcov_export.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace brenk {

namespace {

// A block record of the table: start offset in its module (4 bytes), size
// (2 bytes) and module id (2 bytes), little-endian, with no padding.
constexpr std::size_t block_record_size = 8;
constexpr std::uint64_t largest_block_size = 0xffff;

void put_le(unsigned char* at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

void write_drcov(const RunProfile& profile, std::ostream& out) {
  // The program is the only module. Block addresses are link-time addresses,
  // so with the module at 0 each address is its own offset.
  ea_t module_end = 0;
  std::size_t hit_blocks = 0;
  for (const BlockProfile& b : profile.blocks) {
    module_end = std::max(module_end, b.end);
    if (b.hits > 0) ++hit_blocks;
  }

  out << "DRCOV VERSION: 2\n"
      << "DRCOV FLAVOR: drcov\n"
      << "Module Table: version 2, count 1\n"
      << "Columns: id, base, end, entry, checksum, timestamp, path\n";
  char line[160];
  std::snprintf(line, sizeof line,
                " 0, 0x%016" PRIx64 ", 0x%016" PRIx64 ", 0x%016" PRIx64 ", 0x%08x, 0x%08x, ",
                std::uint64_t{0}, std::uint64_t{module_end}, std::uint64_t{0}, 0u, 0u);
  out << line << profile.program.path << '\n';
  out << "BB Table: " << hit_blocks << " bbs\n";

  unsigned char record[block_record_size];
  for (const BlockProfile& b : profile.blocks) {
    if (b.hits == 0) continue;
    const std::uint64_t size = b.end > b.start ? b.end - b.start : 0;
    put_le(record, b.start, 4);
    put_le(record + 4, std::min(size, largest_block_size), 2);
    put_le(record + 6, 0, 2);  // the program's module
    out.write(reinterpret_cast<const char*>(record), block_record_size);
  }
}

}  // namespace brenk
