// Which of the weaker sources of function starts the ELF database uses.
#pragma once

namespace brenk {

// The sources of function starts that are looked for in the code the others
// leave, each of which can be switched off (to measure what it adds). With all
// off, only the laid-out functions and the targets of jumps and calls outside
// every function start functions.
struct FunctionStartOptions {
  // Symbols of size zero start functions that run to the next one. What can
  // go wrong: a symbol typed as a function that marks data or a label inside
  // another function; those inside a function of known end are dropped.
  bool unsized_symbols = true;
  // A call or jump target in the unreached rest of a function whose end is
  // not known starts a function there, ending that one; so does a call (or a
  // jump after padding, 16-byte aligned) into code such a function's flow
  // ran into after padding, a call or a ret/jmp, or went past without
  // reaching (off: calls are followed as jumps, and such targets are more
  // entries of that function). What can go wrong: a jump to a cold part
  // placed after its function, when neither has a call-frame entry, is taken
  // as a function of its own; a loop head aligned after a call that a cold
  // part jumps back to splits its function. A target in the middle of a
  // basic block, or a call of the next instruction (which reads its own
  // address), is no start.
  bool call_targets = true;
  // Targets of relocations that store addresses in the data (vtables,
  // function-pointer tables). What can go wrong: a pointer to a label inside a
  // function (computed goto) or to data kept in code; such a target is taken
  // only in unclaimed code (or as a call would be, with call_targets), only
  // when it decodes cleanly, and never inside a function of known end.
  bool code_pointers = true;
  // endbr64/endbr32 after padding at the start of an unclaimed stretch: the
  // first instruction of every function whose address is taken, in programs
  // built with control-flow protection. What can go wrong: the same bytes in
  // data kept in code, or an indirect-jump target inside a function whose
  // flow was not followed there; it must decode cleanly.
  bool endbr = true;
  // The first byte after padding of each stretch still unclaimed, kept only
  // when it decodes cleanly: every path ends in ret, jmp, hlt, ud2 or a call
  // that does not return, no bytes that are no instruction, no falling into
  // the next function, and each call and jump leads to code, not into another
  // instruction, and no jump into the middle of another function. What can
  // go wrong: data (tables, strings) in code that happens to decode so, or a
  // part of a function only an indirect jump reaches (a switch case whose
  // table was not read) that does not jump back into it.
  bool gaps = true;
};

}  // namespace brenk
