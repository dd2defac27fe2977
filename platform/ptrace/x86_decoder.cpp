/*
 * Wraps one Capstone handle and one instruction buffer, both owned by the object and reused by
 * each decode, so that decoding allocates no new instruction. A moved-from decoder holds neither
 * and can only be destroyed.
 */
#include "ptrace/x86_decoder.hpp"

#include <stdexcept>
#include <utility>

namespace brenk {

X86Decoder::X86Decoder(bool details) {
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_) != CS_ERR_OK) {
    throw std::runtime_error("cannot set up the x86-64 disassembler");
  }
  // Must come before cs_malloc, which allocates the detail part of the instruction only when the
  // option is already on.
  cs_option(handle_, CS_OPT_DETAIL, details ? CS_OPT_ON : CS_OPT_OFF);
  insn_ = cs_malloc(handle_);
  if (!insn_) {
    // The destructor does not run when a constructor throws, so the handle is closed here.
    cs_close(&handle_);
    throw std::runtime_error("cannot set up the x86-64 disassembler");
  }
}

X86Decoder::X86Decoder(X86Decoder&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), insn_(std::exchange(other.insn_, nullptr)) {}

X86Decoder::~X86Decoder() {
  if (insn_) cs_free(insn_, 1);
  if (handle_) cs_close(&handle_);
}

const cs_insn* X86Decoder::decode(std::span<const std::uint8_t> bytes,
                                  std::uint64_t address) const {
  // cs_disasm_iter advances the pointer, size and address it is given; these are local copies, so
  // the caller's span stays as it was.
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  if (size == 0 || !cs_disasm_iter(handle_, &data, &size, &address, insn_)) return nullptr;
  return insn_;
}

bool X86Decoder::in_group(const cs_insn& insn, int group) const {
  return cs_insn_group(handle_, &insn, static_cast<std::uint8_t>(group));
}

}  // namespace brenk
