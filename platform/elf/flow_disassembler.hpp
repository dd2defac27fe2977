// Recursive-descent disassembly of functions: instructions are decoded only
// where the control flow of the function reaches, never by a linear sweep, so
// that every code head is the first byte of an instruction that can execute
// as decoded.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "elf/brief_decoder.hpp"
#include "elf/instruction_decoder.hpp"
#include "elf/program_bytes.hpp"
#include "kernel/database.hpp"

namespace brenk {

class FlowDisassembler {
 public:
  // `no_return` (ascending) are functions whose callers do not continue after
  // the call. With `calls_leave`, the target of a call is never decoded as a
  // part of the calling function: a target inside it that its own flow does
  // not reach is reported by take_targets_out(); without, such a target is
  // followed as a jump's is.
  FlowDisassembler(const ProgramBytes& bytes, int bits, std::vector<ea_t> no_return,
                   bool calls_leave = true);

  // Decodes the function [start, end), which must lie in one executable region
  // and overlap no other function decoded, following fall-through, jumps and
  // decodable jump tables from `start`, then from each of `entries` in turn
  // (other ways in: landing pads, jumps from other functions) where the flow
  // did not reach yet. An entry or a flow that would read bytes already read
  // as other instructions, or an instruction that would run past `end`, is
  // not taken. The result waits for write(). Decoding a function
  // again replaces the earlier result; with the same entries and more after
  // them, it reaches all it did before.
  // Returns whether the decoding was clean: every path ended in an
  // instruction that leaves the flow (ret, jmp, hlt, ud2, a call that does
  // not return), at code decoded already, or at `end` right after a call and
  // padding (a call to a function not known not to return); none met bytes
  // that are no instruction, ran past `end`, or entered another instruction.
  bool decode_function(ea_t start, ea_t end, std::span<const ea_t> entries = {});

  // Makes room for what decoding functions of `code_bytes` bytes in all
  // makes, as compiled code makes it (a head per 4 bytes or so), so that the
  // buffers of a large program are not copied on the way as they grow.
  void reserve(std::uint64_t code_bytes);

  // Drops the decoded function that starts at `function`, which must be the
  // last one decoded, after the last take_targets_out(): as if it had never
  // been decoded.
  void forget(ea_t function);

  // The end of the last instruction that the flow of the decoded function
  // starting at `function` reached (its start when none).
  ea_t flow_end(ea_t function) const;

  // Ends the decoded function that starts at `function` at `end`, which must
  // not lie before its flow_end(): the bytes from there on are no longer its.
  void cut(ea_t function, ea_t end);

  // A jump or call that leaves its function.
  struct Leaving {
    ea_t from, to;
    bool called;  // see Target
  };
  // The jumps and calls of the decoded function starting at `function` that
  // leave it.
  std::span<const Leaving> references_out(ea_t function) const;

  // What the decoded function that starts at `function` made of `ea`.
  enum class Reach { code_head, inside_instruction, not_reached };
  Reach reach(ea_t function, ea_t ea) const;

  // Takes over what `other` decoded (made from the same bytes), as if this one
  // had decoded it after its own: its functions must all lie above those of
  // this one, and neither may have had targets taken out yet. So two of them
  // can decode the lower and the upper part of a program's functions at the
  // same time, and the result is the one a single one would have made.
  void absorb(FlowDisassembler&& other);

  // The targets of the jumps and calls decoded since the last time that lie
  // outside the function they leave, and of the calls into it where its flow
  // did not reach (the next function, when the end was not known), ascending
  // and once each.
  struct Target {
    ea_t ea;
    bool called;  // by a call (not one of the next instruction, which reads its own address)
  };
  std::vector<Target> take_targets_out();

  // Whether `ea`, a code head of the decoded function that starts at
  // `function`, other than its start, could be where another function starts
  // that the flow ran into. For a target of calls: the instruction before it
  // does not flow into it (ret, jmp), is a call (to a function not known not
  // to return) or padding, or none is there. For a target of jumps only
  // (which may be a join point that a cold part jumps back to), it must be
  // padding and `ea` aligned to 16 bytes, as compilers place functions.
  bool may_start_function(ea_t function, ea_t ea, bool called) const;

  // Adds what was decoded to `db`, which must have no heads yet, function by
  // function in ascending order: a code head per instruction reached, and a
  // data head per run of bytes not reached; then the code references:
  // ordinary flow, jumps and calls, those that leave their function only when
  // they reach a code head. Throws std::logic_error when `db` has heads.
  void write(Database& db);

 private:
  enum : std::uint8_t { flows = 1, has_target = 2, has_table = 4, calls = 8, padding = 16 };
  // An instruction decoded in the current function.
  struct Insn {
    std::uint32_t offset;
    std::uint8_t size;
    std::uint8_t kind;
    ea_t target;                // has_target
    std::uint32_t table_begin;  // has_table: targets in table_targets_
    std::uint32_t table_count;
  };
  // Marks of the bytes of the current function, all clear between decodings.
  static constexpr std::uint8_t unvisited = 0;  // 1..15: an instruction of that size starts here
  static constexpr std::uint8_t tail = 0x80;

  struct Head {
    ea_t ea;
    std::uint32_t size;
    bool code;
    std::uint8_t kind;  // code: its instruction's
  };
  // The buffers that decoded functions' heads and references are kept in:
  // one's own, then those taken over from others (absorb), then one's own
  // again.
  struct Part {
    std::vector<Head> heads;
    std::vector<std::pair<ea_t, ea_t>> crefs;  // inside their function, checked
    std::vector<Leaving> outside;              // leaving their function
  };
  // What one decoded function adds: in parts_[part], heads[head_begin,
  // head_end), crefs[cref_begin, cref_end) and outside[outside_begin,
  // outside_end).
  struct Decoded {
    std::size_t part, head_begin, head_end, cref_begin, cref_end, outside_begin, outside_end;
  };

  void follow(std::uint32_t offset);
  const Decoded& decoded(ea_t function) const;
  // `detailed` is the instruction with details, needed where its operands
  // are not known from `insn`.
  void classify(const BriefInstruction& insn, const cs_insn* detailed, Insn& record);
  void set_target(Insn& record, std::int64_t target);
  bool follow_slot(const cs_insn& insn, Insn& record);
  void read_jump_table(const cs_insn& insn, Insn& record);
  void reference(ea_t from, ea_t to, bool call = false, bool called = false);

  const ProgramBytes& bytes_;
  BriefDecoder brief_;          // most instructions need only their id
  InstructionDecoder decoder_;  // with details, for jumps through memory
  InstructionDecoder lookback_;
  std::vector<ea_t> no_return_;
  bool calls_leave_;

  // The function being decoded.
  ea_t start_ = 0;
  std::uint32_t size_ = 0;
  std::span<const std::uint8_t> code_;  // from start_ to the end of its region
  std::vector<std::uint8_t> marks_;
  std::vector<std::uint8_t> kinds_;  // by offset, at instruction starts: their kind
  std::vector<std::uint32_t> work_;
  std::vector<Insn> insns_;
  std::vector<ea_t> table_targets_;
  bool clean_ = true;
  // The last instructions of the straight-line run that leads to the current
  // one, as a ring: run_[(run_length_ - 1) % run_capacity] is the newest.
  static constexpr std::size_t run_capacity = 16;
  std::uint64_t run_[run_capacity] = {};
  std::size_t run_length_ = 0;

  // Every function decoded so far, by start; a function decoded again leaves
  // its earlier heads and references unused in the buffers.
  std::map<ea_t, Decoded> decoded_;
  std::vector<Part> parts_;  // never empty; decoding adds to the last
  // Reported by take_targets_out(): the outside references of the parts
  // before parts_[taken_part_] and its first outside_taken_.
  std::size_t taken_part_ = 0, outside_taken_ = 0;
};

}  // namespace brenk
