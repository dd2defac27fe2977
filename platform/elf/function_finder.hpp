// Finding and decoding a program's functions: the laid-out ones first, then
// new starts in the code they leave unclaimed, each kept only when it passes
// the check of its source.
#pragma once

#include <map>
#include <vector>

#include "elf/brief_decoder.hpp"
#include "elf/flow_disassembler.hpp"
#include "elf/function_layout.hpp"
#include "elf/function_start_options.hpp"
#include "elf/instruction_decoder.hpp"
#include "elf/program_bytes.hpp"
#include "kernel/database.hpp"

namespace brenk {

class FunctionFinder {
 public:
  struct Function {
    FunctionRange range;
    std::vector<ea_t> entries;  // its landing pads, then the jumps into it from elsewhere
  };

  // `no_return` (ascending): functions whose callers do not continue.
  FunctionFinder(const ProgramBytes& bytes, int bits, std::vector<ea_t> no_return,
                 const FunctionStartOptions& options);

  // Decodes the laid-out functions (ascending, inside executable regions),
  // each from its start and the landing pads (ascending) inside it; on a large
  // program a second thread takes the upper half, with the same result.
  void decode(std::vector<FunctionRange> laid_out, const std::vector<std::uint64_t>& landing_pads);

  // Follows the jumps and calls that leave functions, to a fixed point: into
  // the unreached part of a function of known end they are more entries of it;
  // elsewhere in unclaimed code they start functions (call_target).
  void follow_targets();

  // Tries each of `starts` (ascending) as a function from `source`; returns
  // how many were taken.
  std::size_t try_starts(const std::vector<std::uint64_t>& starts, FunctionSource source);

  // Tries the first byte after padding of each unclaimed stretch of code (for
  // endbr, only where an endbr instruction is there), and on along each
  // stretch after a start taken, then follows the targets of those taken;
  // returns how many were taken.
  std::size_t scan_unclaimed(FunctionSource source);

  const std::map<ea_t, Function>& functions() const { return functions_; }
  // Adds the functions' heads and code references to `db` (not the functions).
  void write(Database& db) { flow_.write(db); }

 private:
  struct Stretch {
    ea_t start, end;
  };
  void decode_function(const Function& f);
  // Whether `start` lies in unclaimed code; if so, where a function there would
  // end and the function of unknown end (or null) whose tail holds it.
  bool unclaimed(ea_t start, ea_t& end, Function*& owner);
  bool try_start(ea_t start, FunctionSource source);
  // Whether the calls and jumps of the decoded candidate `function` lead to
  // code and not into another instruction; for a `gap`, no jump into the
  // middle of another function either.
  bool references_plausible(ea_t function, bool gap) const;
  std::vector<Stretch> unclaimed_stretches() const;

  const ProgramBytes& bytes_;
  int bits_;
  std::vector<ea_t> no_return_;
  FunctionStartOptions options_;
  FlowDisassembler flow_;
  BriefDecoder padding_brief_;
  InstructionDecoder padding_decoder_;
  std::map<ea_t, Function> functions_;
};

}  // namespace brenk
