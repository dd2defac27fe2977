// One x86-64 instruction at a time, with Capstone's details (operands,
// encoding, groups): for the code that moves instructions elsewhere.
#pragma once

#include <capstone/capstone.h>

#include <cstdint>
#include <span>

namespace brenk {

class X86Decoder {
 public:
  // Without `details`, an instruction says only its id, address, size and
  // bytes (no operands, no groups), about twice as fast. Throws
  // std::runtime_error when Capstone cannot be set up.
  explicit X86Decoder(bool details = true);
  ~X86Decoder();
  X86Decoder(X86Decoder&& other) noexcept;
  X86Decoder(const X86Decoder&) = delete;
  X86Decoder& operator=(const X86Decoder&) = delete;
  X86Decoder& operator=(X86Decoder&&) = delete;

  // The instruction at the start of `bytes`, placed at `address`; null when
  // the bytes decode to none. Valid until the next call.
  const cs_insn* decode(std::span<const std::uint8_t> bytes, std::uint64_t address) const;
  bool in_group(const cs_insn& insn, int group) const;

 private:
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
};

// Little pieces of machine code.
inline bool fits_int32(std::int64_t value) {
  return value >= INT32_MIN && value <= INT32_MAX;
}

template <class Code>
void put32(Code& code, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace brenk
