// What a disassembler of record says about a program: the instructions that
// `objdump -d` lists, to check the database's code heads against.
#pragma once

#include <string>
#include <vector>

#include "kernel/database.hpp"

namespace brenk::test {

struct ListedInstruction {
  ea_t label_ea;      // the address of the label it is listed under (<main>, <abort@plt>)
  std::string label;  // that label's name
  ea_t ea;
  std::string text;  // mnemonic and operands
  // Alignment filler (nop and its variants), which no flow need reach.
  bool padding() const {
    return text.find("nop") != std::string::npos || text.starts_with("xchg   %ax,%ax");
  }
};

// The instructions of `section`, or of every executable section when it is
// empty, in listing order (blocks of zeros included). Empty when objdump
// cannot be run.
std::vector<ListedInstruction> objdump_listing(const std::string& path,
                                               const std::string& section = {});

}  // namespace brenk::test
