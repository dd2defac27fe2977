#include "elf/instruction_shape.hpp"

namespace brenk {
namespace {

// What follows an opcode. `immz` is an immediate of the operand size (2 or 4
// bytes), `group3` one that only the test forms of F6/F7 have.
enum class Form {
  unsupported,
  none,
  modrm,
  modrm_imm8,
  modrm_immz,
  modrm_imm8_keyed,  // the immediate says which instruction it is too
  imm8,
  imm16,
  immz,
  mov_imm,  // B8+r: an immediate of the operand size, 8 bytes with REX.W
  group3,
  rel8,
  rel32,
};

bool is_legacy_prefix(std::uint8_t byte) {
  switch (byte) {
    case 0xF0:
    case 0xF2:
    case 0xF3:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x26:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
      return true;
    default:
      return false;
  }
}

Form one_byte_form(std::uint8_t op, int bits) {
  if (op < 0x40) {
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3:
        return Form::modrm;
      case 4:
        return Form::imm8;
      case 5:
        return Form::immz;
      default:
        return Form::unsupported;  // segment pushes and pops, BCD adjustments
    }
  }
  if (op < 0x50) return bits == 32 ? Form::none : Form::unsupported;  // inc, dec
  if (op < 0x60) return Form::none;
  if (op >= 0x70 && op < 0x80) return Form::rel8;
  if (op >= 0x84 && op <= 0x8E) return Form::modrm;
  if (op >= 0x90 && op <= 0x99) return Form::none;
  if (op >= 0xB0 && op < 0xB8) return Form::imm8;
  if (op >= 0xB8 && op < 0xC0) return Form::mov_imm;
  if (op >= 0xD8 && op < 0xE0) return Form::modrm;  // x87
  if (op >= 0xE0 && op < 0xE4) return Form::rel8;   // loop, jcxz
  switch (op) {
    case 0x63:
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3:
    case 0xFE:
    case 0xFF:
      return Form::modrm;
    case 0x68:
    case 0xA9:
      return Form::immz;
    case 0x69:
    case 0x81:
    case 0xC7:
      return Form::modrm_immz;
    case 0x6A:
    case 0xA8:
    case 0xCD:
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
      return Form::imm8;
    case 0x6B:
    case 0x80:
    case 0x83:
    case 0xC0:
    case 0xC1:
    case 0xC6:
      return Form::modrm_imm8;
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
    case 0x9C:
    case 0x9D:
    case 0x9E:
    case 0x9F:
    case 0xA4:
    case 0xA5:
    case 0xA6:
    case 0xA7:
    case 0xAA:
    case 0xAB:
    case 0xAC:
    case 0xAD:
    case 0xAE:
    case 0xAF:
    case 0xC3:
    case 0xC9:
    case 0xCB:
    case 0xCC:
    case 0xCF:
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
    case 0xF4:
    case 0xF5:
    case 0xF8:
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD:
      return Form::none;
    case 0xC2:
      return Form::imm16;
    case 0xE8:
    case 0xE9:
      return Form::rel32;
    case 0xEB:
      return Form::rel8;
    case 0xF6:
    case 0xF7:
      return Form::group3;
    default:
      return Form::unsupported;
  }
}

// After 0F (not 38, 3A or the 3DNow! escape 0F).
Form two_byte_form(std::uint8_t op) {
  if (op >= 0x80 && op < 0x90) return Form::rel32;
  if (op >= 0xC8 && op < 0xD0) return Form::none;  // bswap
  if ((op >= 0x10 && op < 0x20) || (op >= 0x28 && op < 0x30) || (op >= 0x40 && op < 0x70) ||
      (op >= 0x90 && op < 0xA0) || (op >= 0xD0 && op < 0xFF))
    return Form::modrm;
  switch (op) {
    case 0x05:
    case 0x0B:
    case 0x31:
    case 0xA2:
      return Form::none;
    case 0x0D:
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x7E:
    case 0x7F:
    case 0xA3:
    case 0xA5:
    case 0xAB:
    case 0xAD:
    case 0xAE:
    case 0xAF:
    case 0xB0:
    case 0xB1:
    case 0xB3:
    case 0xB6:
    case 0xB7:
    case 0xB8:
    case 0xBB:
    case 0xBC:
    case 0xBD:
    case 0xBE:
    case 0xBF:
    case 0xC0:
    case 0xC1:
    case 0xC3:
    case 0xC7:
      return Form::modrm;
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0xA4:
    case 0xAC:
    case 0xBA:
    case 0xC4:
    case 0xC5:
    case 0xC6:
      return Form::modrm_imm8;
    case 0xC2:
      return Form::modrm_imm8_keyed;
    default:
      return Form::unsupported;
  }
}

}  // namespace

std::optional<InstructionShape> instruction_shape(std::span<const std::uint8_t> bytes, int bits) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  bool operand_size = false, address_size = false, rex_w = false;
  for (int prefixes = 0; i < n && is_legacy_prefix(bytes[i]); ++i) {
    if (++prefixes > 4) return std::nullopt;
    operand_size = operand_size || bytes[i] == 0x66;
    address_size = address_size || bytes[i] == 0x67;
  }
  if (i >= n) return std::nullopt;
  if (bits == 64 && (bytes[i] & 0xF0) == 0x40) {
    rex_w = (bytes[i] & 8) != 0;
    // A REX prefix counts only right before the opcode.
    if (++i >= n || is_legacy_prefix(bytes[i]) || (bytes[i] & 0xF0) == 0x40) return std::nullopt;
  }
  // 16-bit addressing has other ModRM forms.
  if (address_size && bits != 64) return std::nullopt;
  const std::uint8_t opcode = bytes[i++];
  Form form;
  if (opcode == 0x0F) {
    if (i >= n) return std::nullopt;
    const std::uint8_t second = bytes[i++];
    if (second == 0x38 || second == 0x3A) {
      if (i++ >= n) return std::nullopt;
      form = second == 0x38 ? Form::modrm : Form::modrm_imm8_keyed;
    } else {
      form = two_byte_form(second);
    }
  } else {
    form = one_byte_form(opcode, bits);
  }
  if (form == Form::unsupported) return std::nullopt;

  const std::size_t immz = operand_size && !rex_w ? 2 : 4;
  std::size_t displacement = 0, immediate = 0;
  std::uint8_t relative = 0;
  const bool has_modrm = form == Form::modrm || form == Form::modrm_imm8 ||
                         form == Form::modrm_immz || form == Form::modrm_imm8_keyed ||
                         form == Form::group3;
  if (has_modrm) {
    if (i >= n) return std::nullopt;
    const std::uint8_t modrm = bytes[i++];
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    if (mod != 3 && rm == 4) {
      if (i >= n) return std::nullopt;
      const std::uint8_t sib = bytes[i++];
      if (mod == 0 && (sib & 7) == 5) displacement = 4;
    }
    if (mod == 1)
      displacement = 1;
    else if (mod == 2 || (mod == 0 && rm == 5))
      displacement = 4;
    if (form == Form::group3 && ((modrm >> 3) & 7) < 2) immediate = opcode == 0xF6 ? 1 : immz;
  }
  switch (form) {
    case Form::modrm_imm8:
    case Form::modrm_imm8_keyed:
    case Form::imm8:
      immediate = 1;
      break;
    case Form::imm16:
      immediate = 2;
      break;
    case Form::modrm_immz:
    case Form::immz:
      immediate = immz;
      break;
    case Form::mov_imm:
      immediate = rex_w ? 8 : immz;
      break;
    case Form::rel8:
    case Form::rel32:
      // The operand and address sizes change how a branch's target is formed.
      if (operand_size || address_size) return std::nullopt;
      immediate = relative = form == Form::rel8 ? 1 : 4;
      break;
    default:
      break;
  }
  const std::size_t size = i + displacement + immediate;
  if (size > 15 || size > n) return std::nullopt;
  return InstructionShape{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(size), relative,
                          form == Form::modrm_imm8_keyed};
}

}  // namespace brenk
