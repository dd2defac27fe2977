/*
 * Turns the bytes of .eh_frame into function ranges. read_eh_frame walks the entries in section
 * order and keeps the parsed CIEs under their section offsets; an FDE looks up its CIE there to
 * learn how its pointers are encoded. Readers keep section offsets throughout, because both the
 * CIE lookup and pc-relative pointers are computed from them. Entries that overrun their bounds
 * throw ReadError, while an FDE with an unsupported encoding is skipped.
 */
#include "elf/eh_frame.hpp"

#include <string>
#include <unordered_map>

namespace brenk {
namespace {

// DW_EH_PE_* pointer encodings.
constexpr std::uint8_t pe_absptr = 0x00, pe_uleb128 = 0x01, pe_udata2 = 0x02, pe_udata4 = 0x03,
                       pe_udata8 = 0x04, pe_sleb128 = 0x09, pe_sdata2 = 0x0A, pe_sdata4 = 0x0B,
                       pe_sdata8 = 0x0C, pe_pcrel = 0x10, pe_indirect = 0x80, pe_omit = 0xFF;

// Flipping the sign bit and subtracting it carries it upwards: for 16 bits, 0xFFF0 becomes 0x7FF0,
// and less 0x8000 that is -0x10.
std::uint64_t sign_extend(std::uint64_t value, int bits) {
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return (value ^ sign) - sign;
}

// The value part of an encoded pointer, sign-extended where the format is
// signed; nothing when the format is unknown.
std::optional<std::uint64_t> read_encoded_value(ByteReader& in, std::uint8_t encoding,
                                                int address_size) {
  // Only the low four bits name the format; the base in the upper bits is left to the caller. An
  // unknown format consumes nothing.
  switch (encoding & 0x0F) {
    case pe_absptr:
      return in.fixed(static_cast<std::size_t>(address_size));
    case pe_uleb128:
      return in.uleb128();
    case pe_udata2:
      return in.u16();
    case pe_udata4:
      return in.u32();
    case pe_udata8:
      return in.u64();
    case pe_sleb128:
      return static_cast<std::uint64_t>(in.sleb128());
    case pe_sdata2:
      return sign_extend(in.u16(), 16);
    case pe_sdata4:
      return sign_extend(in.u32(), 32);
    case pe_sdata8:
      return in.u64();
    default:
      return std::nullopt;
  }
}

// What an FDE needs from its CIE.
struct Cie {
  bool usable = true;      // false: the FDE layout cannot be known
  bool augmented = false;  // 'z': FDEs carry augmentation data
  std::uint8_t fde_encoding = pe_absptr;
  std::optional<std::uint8_t> lsda_encoding;
};

Cie unusable_cie() {
  Cie cie;
  cie.usable = false;
  return cie;
}

Cie parse_cie(ByteReader in, int address_size) {
  const std::uint8_t version = in.u8();
  std::string_view augmentation = in.c_string();
  Cie cie;
  // The old "eh" augmentation puts an address-sized field right after the string, ahead of the
  // alignments.
  if (augmentation.starts_with("eh")) {
    in.skip(static_cast<std::uint64_t>(address_size));
    augmentation.remove_prefix(2);
  }
  if (version == 4) in.skip(2);  // address size, segment selector size
  in.uleb128();                  // code alignment
  in.sleb128();                  // data alignment
  if (version == 1)
    in.u8();  // return address register
  else
    in.uleb128();
  if (augmentation.empty()) return cie;
  // Without 'z' the augmentation data has no length: its layout is unknown.
  if (augmentation.front() != 'z') return unusable_cie();
  cie.augmented = true;
  const std::uint64_t length = in.uleb128();
  if (length > in.remaining()) throw ReadError("CIE augmentation data runs past the entry");
  const std::size_t data_end = in.offset() + static_cast<std::size_t>(length);
  bool known = true;  // after an unknown letter, what the FDEs need may still have been read
  for (std::size_t i = 1; known && i < augmentation.size(); ++i) {
    switch (augmentation[i]) {
      case 'R':
        cie.fde_encoding = in.u8();
        break;
      case 'L':
        cie.lsda_encoding = in.u8();
        break;
      case 'P':
        // The pointer's value is not needed, but it must be read to reach the next letter's data.
        // An unknown format has no known width, so the CIE is given up.
        if (!read_encoded_value(in, in.u8(), address_size)) return unusable_cie();
        break;
      case 'S':
      case 'B':
      case 'G':
        break;
      default:
        known = false;
        break;
    }
  }
  if (in.offset() > data_end) throw ReadError("CIE augmentation data overruns its length");
  return cie;
}

// The reader over one entry's contents, after its length field; `in` moves past it.
ByteReader next_entry(std::span<const std::uint8_t> bytes, ByteReader& in, std::uint64_t& length) {
  // A length of 0xFFFFFFFF announces a 64-bit length in the next eight bytes.
  length = in.u32();
  if (length == 0xFFFFFFFF) length = in.u64();
  if (length > in.remaining())
    throw ReadError("entry at offset " + std::to_string(in.offset()) + " runs past the section");
  const std::size_t start = in.offset();
  // The span starts at the section's first byte, not the entry's, so offset() stays a section
  // offset; its end stops reads at the entry's end. With length 0x14 at offset 0, the entry covers
  // 4 up to 0x18.
  ByteReader entry(bytes.first(start + static_cast<std::size_t>(length)));
  entry.seek(start);
  in.skip(length);
  return entry;
}

}  // namespace

std::optional<std::uint64_t> read_eh_pointer(ByteReader& in, std::uint8_t encoding,
                                             std::uint64_t field_address, int address_size) {
  if (encoding == pe_omit) return std::nullopt;
  const std::uint8_t application = encoding & 0x70;
  // The value is read before a base or indirection is refused, so the reader has moved past the
  // field in those cases too.
  auto value = read_encoded_value(in, encoding, address_size);
  if (!value || (encoding & pe_indirect) || (application != 0 && application != pe_pcrel))
    return std::nullopt;
  const std::uint64_t mask =
      address_size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * address_size)) - 1;
  // Example: a field at 0x2020 holding sdata4 0xFFFFFFF0 reads as -0x10 and gives 0x2010.
  return (application == pe_pcrel ? *value + field_address : *value) & mask;
}

std::vector<FrameDescription> read_eh_frame(std::span<const std::uint8_t> bytes,
                                            std::uint64_t address, int address_size) {
  std::vector<FrameDescription> fdes;
  fdes.reserve(bytes.size() / 32);
  const std::uint64_t address_mask =
      address_size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * address_size)) - 1;
  std::unordered_map<std::size_t, Cie> cies;
  ByteReader in(bytes);
  while (!in.at_end()) {
    const std::size_t entry_start = in.offset();
    std::uint64_t length = 0;
    ByteReader entry = next_entry(bytes, in, length);
    if (length == 0) continue;  // a terminator; linkers may place more entries after it

    const std::size_t id_offset = entry.offset();
    const std::uint32_t cie_pointer = entry.u32();
    if (cie_pointer == 0) {
      cies.emplace(entry_start, parse_cie(entry, address_size));
      continue;
    }
    // An FDE: its CIE lies cie_pointer bytes before this field.
    if (cie_pointer > id_offset)
      throw ReadError("FDE at offset " + std::to_string(entry_start) +
                      " points before the section");
    // Example: a CIE at 0 with length 0x14 ends at 0x18; the FDE there has this field at 0x1C, and
    // a pointer of 0x1C leads back to 0.
    const std::size_t cie_offset = id_offset - cie_pointer;
    auto found = cies.find(cie_offset);
    // The walk has already recorded the CIEs it passed, so this offset is not one of them; the
    // entry is read there directly.
    if (found == cies.end()) {
      ByteReader at(bytes);
      at.seek(cie_offset);
      ByteReader cie_entry = next_entry(bytes, at, length);
      // Length 0 is tested first, since such an entry has no id to read.
      if (length == 0 || cie_entry.u32() != 0)
        throw ReadError("FDE at offset " + std::to_string(entry_start) + " names no CIE");
      found = cies.emplace(cie_offset, parse_cie(cie_entry, address_size)).first;
    }
    const Cie& cie = found->second;
    if (!cie.usable) continue;

    auto start = read_eh_pointer(entry, cie.fde_encoding, address + entry.offset(), address_size);
    // The size has the format of the start, without its base.
    auto size = read_encoded_value(entry, cie.fde_encoding & 0x0F, address_size);
    if (!start || !size) continue;
    // Signed formats extend the size to 64 bits; the mask brings it back to the address width.
    const std::uint64_t range = *size & address_mask;
    auto end = checked_add(*start, range);
    // With 4-byte addresses, 0xFFFFFFF0 + 0x20 is 0x100000010, above the mask, so the FDE is
    // dropped.
    if (range == 0 || !end || *end > address_mask) continue;

    // Stays 0 when the CIE gives no LSDA encoding or read_eh_pointer refuses it; the function's
    // range is kept either way.
    std::uint64_t lsda = 0;
    if (cie.augmented) {
      const std::uint64_t data_length = entry.uleb128();
      if (data_length > entry.remaining())
        throw ReadError("FDE augmentation data runs past the entry");
      if (cie.lsda_encoding && data_length > 0)
        lsda = read_eh_pointer(entry, *cie.lsda_encoding, address + entry.offset(), address_size)
                   .value_or(0);
    }
    fdes.push_back({*start, *end, lsda});
  }
  return fdes;
}

}  // namespace brenk
