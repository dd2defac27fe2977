/*
 * Finds the targets of a switch jump by symbolic evaluation of the instructions before it. Each
 * instruction of the run is decoded again and fed to an evaluator that keeps one abstract value
 * per register family, and the jump's operand is then looked up in that state. If it describes a
 * table with a proven entry count, the table is read and turned into addresses. Whatever the
 * evaluator does not model becomes unknown, and an unknown operand yields no targets.
 */
#include "elf/jump_table.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace brenk {
namespace {

// Tables larger than this are not believed.
constexpr std::uint64_t max_entries = 4096;

// What is known of a register at one point of the run.
struct Value {
  enum Kind : std::uint8_t {
    unknown,
    constant,  // offset
    affine,    // offset + i * scale for a bounded index i < count
    entry,     // the table entry i, `width` bytes at offset + i * width
    target,    // base + that entry
  };
  // The defaults make an empty Value unknown, which is what the evaluator returns whenever it
  // cannot model something.
  Kind kind = unknown;
  std::uint64_t offset = 0;
  std::uint64_t scale = 0;
  std::uint64_t base = 0;
  // Set by the bounds check and carried unchanged through affine, entry and target, so it ends up
  // as the number of table entries to read. It is above zero in all three.
  std::uint32_t count = 0;
  std::uint8_t width = 0;
  bool is_signed = false;

  static Value known(std::uint64_t v) { return {constant, v}; }
};

// Holds the state of the run. For example, after cmp eax, 5 and ja, rax is affine with count 6;
// lea rdx, [rip + T] makes rdx the constant T; movsxd rax, [rdx + rax*4] makes rax a signed 4-byte
// entry at T; add rax, rdx makes it a target with base T, which jmp rax then uses.
class RunEvaluator {
 public:
  explicit RunEvaluator(int bits)
      : bits_(bits), mask_(bits == 64 ? ~std::uint64_t{0} : 0xFFFFFFFFu) {}

  // Applies one instruction of the run; `written` are the register families it writes.
  void step(const cs_insn& insn, std::uint32_t written) {
    const cs_x86& x = insn.detail->x86;
    const cs_x86_op* ops = x.operands;
    const int dest = x.op_count > 0 && ops[0].type == X86_OP_REG ? register_family(ops[0].reg) : -1;
    std::optional<Value> result;
    switch (insn.id) {
      case X86_INS_JA:
      case X86_INS_JAE:
        // The run continues past the branch, so the branch was not taken and its opposite holds:
        // after cmp r, 5, ja leaves r in 0..5 (count 6) and jae leaves 0..4 (count 5). A jae
        // against 0 leaves no possible value and records nothing.
        if (last_cmp_ && last_cmp_->limit < max_entries) {
          const std::uint64_t count = last_cmp_->limit + (insn.id == X86_INS_JA ? 1 : 0);
          if (count > 0)
            regs_[last_cmp_->family] = {Value::affine, 0, 1, 0, static_cast<std::uint32_t>(count)};
        }
        break;
      case X86_INS_MOV:
        if (dest < 0 || x.op_count != 2) break;
        if (ops[1].type == X86_OP_REG)
          result = copy(ops[1].reg, ops[0].size);
        else if (ops[1].type == X86_OP_IMM && ops[0].size >= 4)
          result = Value::known(static_cast<std::uint64_t>(ops[1].imm) &
                                (ops[0].size == 4 ? 0xFFFFFFFF : mask_));
        else if (ops[1].type == X86_OP_MEM)
          result = load(insn, ops[1], ops[0].size, false);
        break;
      case X86_INS_MOVSXD:
        if (dest < 0 || x.op_count != 2) break;
        if (ops[1].type == X86_OP_MEM) {
          result = load(insn, ops[1], ops[1].size, true);
        } else if (ops[1].type == X86_OP_REG) {
          Value v = reg(ops[1].reg);
          // The sign matters only later, when read_targets widens the 4-byte entry before adding
          // the base.
          if (v.kind == Value::entry && v.width == 4) v.is_signed = true;
          if (v.kind == Value::entry || v.kind == Value::affine) result = v;
        }
        break;
      case X86_INS_MOVZX:
        // Zero extension keeps a bounded index as it is.
        if (dest >= 0 && x.op_count == 2 && ops[1].type == X86_OP_REG)
          if (Value v = reg(ops[1].reg); v.kind == Value::affine && v.offset == 0) result = v;
        break;
      case X86_INS_CDQE:
        // cdqe has no operands, so dest is -1 and the common path below would clear rax without
        // storing a result. The entry is therefore updated in place and the step ends here, still
        // passing through finish() to drop the last compare.
        if (Value v = regs_[0]; v.kind == Value::entry && v.width == 4) {
          v.is_signed = true;
          regs_[0] = v;
          return finish(insn);
        }
        break;
      case X86_INS_LEA:
        // Only a full-width lea is followed; a narrower one would cut the address.
        if (dest >= 0 && x.op_count == 2 && ops[0].size == bits_ / 8)
          result = address_of(insn, ops[1].mem);
        break;
      case X86_INS_SHL:
        if (dest >= 0 && x.op_count == 2 && ops[1].type == X86_OP_IMM && ops[1].imm < 8)
          if (Value v = regs_[dest]; v.kind == Value::affine) {
            // Shifting offset + i * scale shifts both parts: an index with scale 1 shifted left by
            // 3 gets scale 8, the stride of a table of 8-byte entries.
            v.offset = (v.offset << ops[1].imm) & mask_;
            v.scale <<= ops[1].imm;
            result = v;
          }
        break;
      case X86_INS_ADD:
        if (dest >= 0 && x.op_count == 2 && ops[0].size == bits_ / 8) {
          if (ops[1].type == X86_OP_REG)
            result = add(regs_[dest], reg(ops[1].reg));
          else if (ops[1].type == X86_OP_IMM)
            result = add(regs_[dest], Value::known(static_cast<std::uint64_t>(ops[1].imm)));
        }
        break;
      default:
        break;
    }
    // Clearing comes after the result is computed, since that reads the old registers, and before
    // it is stored, since dest is normally among the written ones. A write that was not modelled
    // thus leaves its register unknown instead of stale.
    for (int family = 0; family < 16; ++family)
      if ((written >> family) & 1) regs_[family] = {};
    if (result && dest >= 0) regs_[dest] = *result;
    finish(insn);
  }

  const Value& reg(unsigned reg) const {
    static const Value none;
    const int family = register_family(reg);
    return family >= 0 ? regs_[family] : none;
  }

  // The value of a memory operand's address.
  Value address_of(const cs_insn& insn, const x86_op_mem& mem) const {
    // A segment register adds a base that is not known here.
    if (mem.segment != X86_REG_INVALID) return {};
    Value sum = Value::known(static_cast<std::uint64_t>(mem.disp));
    // rip-relative operands count from the next instruction: 7 bytes at 0x1000 with displacement
    // 0x200 give 0x1207.
    if (mem.base == X86_REG_RIP)
      sum = add(sum, Value::known(insn.address + insn.size));
    else if (mem.base != X86_REG_INVALID)
      sum = add(sum, reg(mem.base));
    if (mem.index != X86_REG_INVALID) {
      Value index = reg(mem.index);
      if (index.kind == Value::constant)
        index.offset *= static_cast<std::uint64_t>(mem.scale);
      else if (index.kind == Value::affine) {
        index.offset *= static_cast<std::uint64_t>(mem.scale);
        index.scale *= static_cast<std::uint64_t>(mem.scale);
      } else
        return {};
      sum = add(sum, index);
    }
    return sum;
  }

 private:
  struct Compare {
    int family;
    std::uint64_t limit;
  };

  void finish(const cs_insn& insn) {
    const cs_x86& x = insn.detail->x86;
    // A compare is remembered for just the one instruction after it, so a branch is never paired
    // with flags that something in between may have changed.
    last_cmp_.reset();
    if (insn.id == X86_INS_CMP && x.op_count == 2 && x.operands[0].type == X86_OP_REG &&
        x.operands[1].type == X86_OP_IMM && x.operands[1].imm >= 0)
      if (int family = register_family(x.operands[0].reg); family >= 0)
        last_cmp_ = Compare{family, static_cast<std::uint64_t>(x.operands[1].imm)};
  }

  Value add(const Value& a, const Value& b) const {
    if (a.kind == Value::constant && b.kind == Value::constant)
      return Value::known((a.offset + b.offset) & mask_);
    // A sum is known only if one side is a constant. Two indexes, or an index and an unknown
    // register, give unknown.
    const Value* c = a.kind == Value::constant ? &a : b.kind == Value::constant ? &b : nullptr;
    const Value* other = c == &a ? &b : &a;
    if (!c) return {};
    Value v = *other;
    if (v.kind == Value::affine) {
      v.offset = (v.offset + c->offset) & mask_;
      return v;
    }
    // A 4-byte entry plus a constant is the position-independent form. The offset keeps pointing
    // at the table, while the constant becomes the base added to each entry.
    if (v.kind == Value::entry && v.width == 4) {
      v.kind = Value::target;
      v.base = c->offset;
      return v;
    }
    return {};
  }

  // A register copy of `size` bytes; a 32-bit write on x86-64 zero-extends.
  Value copy(unsigned source, std::uint8_t size) const {
    Value v = reg(source);
    if (size == bits_ / 8) return v;
    if (size != 4) return {};
    switch (v.kind) {
      case Value::constant:
        return Value::known(v.offset & 0xFFFFFFFF);
      case Value::affine:
        // The bounded index survives a 32-bit copy only if its last value, at i = count - 1, still
        // fits in 32 bits.
        return v.offset + (v.count - 1) * v.scale <= 0xFFFFFFFF ? v : Value{};
      case Value::entry:
        if (v.width != 4) return {};
        // The copy clears the upper half, undoing any earlier sign extension.
        v.is_signed = false;
        return v;
      default:
        return {};
    }
  }

  std::optional<Value> load(const cs_insn& insn, const cs_x86_op& op, std::uint8_t width,
                            bool is_signed) const {
    Value address = address_of(insn, op.mem);
    // The stride must equal the entry width, so that the entries lie back to back as read_targets
    // reads them.
    if (address.kind != Value::affine || address.scale != width || (width != 4 && width != 8))
      return Value{};
    return Value{Value::entry, address.offset, 0, 0, address.count, width, is_signed};
  }

  int bits_;
  std::uint64_t mask_;
  std::array<Value, 16> regs_{};
  std::optional<Compare> last_cmp_;
};

std::vector<std::uint64_t> read_targets(const ProgramBytes& bytes, const Value& table,
                                        std::uint64_t mask) {
  std::span<const std::uint8_t> raw =
      bytes.read(table.offset, std::uint64_t{table.count} * table.width);
  if (raw.empty()) return {};
  std::vector<std::uint64_t> targets;
  targets.reserve(table.count);
  for (std::uint32_t i = 0; i < table.count; ++i) {
    std::uint64_t value = 0;
    for (unsigned b = 0; b < table.width; ++b)
      value |= std::uint64_t{raw[i * table.width + b]} << (8 * b);
    if (table.kind == Value::target) {
      // With base 0x2000, a signed entry 0xFFFFFF00 is -0x100 and leads to 0x1F00.
      if (table.is_signed)
        value = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(value)});
      value += table.base;
    }
    value &= mask;
    // A single target outside the code discards the whole table, not just that entry. Equal
    // targets are kept, so a successful result has one element per entry.
    if (!bytes.code_at(value)) return {};
    targets.push_back(value);
  }
  return targets;
}

}  // namespace

std::vector<std::uint64_t> jump_table_targets(InstructionDecoder& lookback,
                                              const ProgramBytes& bytes,
                                              std::span<const std::uint64_t> run,
                                              const cs_insn& jump) {
  const cs_x86& jx = jump.detail->x86;
  if (jx.op_count != 1) return {};
  const int bits = lookback.bits();
  RunEvaluator evaluator(bits);
  for (std::uint64_t address : run) {
    const ByteRegion* region = bytes.code_at(address);
    if (!region) return {};
    const cs_insn* insn = lookback.decode(
        region->bytes.subspan(static_cast<std::size_t>(address - region->start)), address);
    if (!insn) return {};
    // A call counts as writing all sixteen families, because the instruction's own effects say
    // nothing about what the called function changes.
    evaluator.step(*insn, insn->id == X86_INS_CALL ? 0xFFFF : lookback.written_families(*insn));
  }

  const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  const unsigned pointer_size = static_cast<unsigned>(bits / 8);
  Value table;
  if (jx.operands[0].type == X86_OP_MEM) {
    // jmp [table + i * pointer size]: a table of absolute addresses.
    Value address = evaluator.address_of(jump, jx.operands[0].mem);
    if (address.kind != Value::affine || address.scale != pointer_size) return {};
    table = {
        Value::entry, address.offset, 0, 0, address.count, static_cast<std::uint8_t>(pointer_size)};
  } else if (jx.operands[0].type == X86_OP_REG) {
    table = evaluator.reg(jx.operands[0].reg);
    // An entry used without a base must be as wide as a pointer, so on x86-64 a bare 4-byte entry
    // is rejected.
    if (!(table.kind == Value::target ||
          (table.kind == Value::entry && table.width == pointer_size)))
      return {};
  } else {
    return {};
  }
  return read_targets(bytes, table, mask);
}

}  // namespace brenk
