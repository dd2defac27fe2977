#include "ptrace/x86_decoder.hpp"

#include <stdexcept>
#include <utility>

namespace brenk {

namespace {

// Opens a Capstone handle for x86-64, with details or without, and its one
// instruction; throws std::runtime_error when it cannot.
void open_handle(csh& handle, cs_insn*& insn, bool detail) {
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) {
    handle = 0;
    throw std::runtime_error("cannot set up the x86-64 disassembler");
  }
  cs_option(handle, CS_OPT_DETAIL, detail ? CS_OPT_ON : CS_OPT_OFF);
  insn = cs_malloc(handle);
  if (!insn) {
    cs_close(&handle);
    throw std::runtime_error("cannot set up the x86-64 disassembler");
  }
}

void close_handle(csh& handle, cs_insn*& insn) {
  if (insn) cs_free(insn, 1);
  if (handle) cs_close(&handle);
  insn = nullptr;
}

}  // namespace

X86Decoder::X86Decoder() {
  open_handle(handle_, insn_, true);
  try {
    open_handle(brief_handle_, brief_insn_, false);
  } catch (...) {
    close_handle(handle_, insn_);
    throw;
  }
}

X86Decoder::X86Decoder(X86Decoder&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      insn_(std::exchange(other.insn_, nullptr)),
      brief_handle_(std::exchange(other.brief_handle_, 0)),
      brief_insn_(std::exchange(other.brief_insn_, nullptr)) {}

X86Decoder::~X86Decoder() {
  close_handle(handle_, insn_);
  close_handle(brief_handle_, brief_insn_);
}

const cs_insn* X86Decoder::decode(std::span<const std::uint8_t> bytes,
                                  std::uint64_t address) const {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  if (size == 0 || !cs_disasm_iter(handle_, &data, &size, &address, insn_)) return nullptr;
  return insn_;
}

const cs_insn* X86Decoder::decode_brief(std::span<const std::uint8_t> bytes,
                                        std::uint64_t address) const {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  if (size == 0 || !cs_disasm_iter(brief_handle_, &data, &size, &address, brief_insn_))
    return nullptr;
  return brief_insn_;
}

bool X86Decoder::in_group(const cs_insn& insn, int group) const {
  return cs_insn_group(handle_, &insn, static_cast<std::uint8_t>(group));
}

}  // namespace brenk
