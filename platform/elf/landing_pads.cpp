#include "elf/landing_pads.hpp"

#include "elf/byte_reader.hpp"
#include "elf/eh_frame.hpp"

namespace brenk {

void read_landing_pads(std::span<const std::uint8_t> bytes, std::uint64_t address,
                       std::uint64_t start, std::uint64_t end, int address_size,
                       std::vector<std::uint64_t>& pads) {
  constexpr std::uint8_t omit = 0xFF;
  ByteReader in(bytes);
  // Landing pads are offsets from LPStart, which defaults to the function's start.
  std::uint64_t landing_base = start;
  if (const std::uint8_t encoding = in.u8(); encoding != omit) {
    auto base = read_eh_pointer(in, encoding, address + in.offset(), address_size);
    if (!base) return;
    landing_base = *base;
  }
  if (in.u8() != omit) in.uleb128();  // type table encoding and offset
  const std::uint8_t site_encoding = in.u8();
  const std::uint64_t table_length = in.uleb128();
  if (table_length > in.remaining()) throw ReadError("call-site table runs past the data");
  const std::size_t table_end = in.offset() + static_cast<std::size_t>(table_length);
  // Call-site fields are plain values in the given format: no base applies.
  const std::uint8_t value_format = site_encoding & 0x0F;
  while (in.offset() < table_end) {
    auto site_start = read_eh_pointer(in, value_format, 0, address_size);
    auto site_length = read_eh_pointer(in, value_format, 0, address_size);
    auto pad = read_eh_pointer(in, value_format, 0, address_size);
    in.uleb128();  // action
    if (!site_start || !site_length || !pad) return;
    if (*pad == 0) continue;  // no landing pad for this call site
    auto at = checked_add(landing_base, *pad);
    if (at && *at >= start && *at < end) pads.push_back(*at);
  }
}

}  // namespace brenk
