// The basic-block walker: the one place that decides where basic blocks begin.
#pragma once

#include <functional>
#include <vector>

#include "host_abi.hpp"

namespace brenk {

// Called once per block start, in ascending address order. The address is the
// walker's current position, valid only during the call.
using BlockAction = std::function<void(const ea_t&)>;

// Walks the code heads from `from` up to, not including, `to` and calls
// `action` at every block start. A block start is a code head inside a
// function that is the first such head of the walk, or its function's entry,
// or the target of a code reference from somewhere other than the head visited
// just before it, or the successor of a visited head that refers to code
// somewhere other than this head.
void for_each_block_start(ea_t from, ea_t to, const BlockAction& action);

// The next head after `position` that is code, or BADADDR.
ea_t next_code_head(ea_t position);

// The code references to / from an address, in the host's order, duplicates kept.
std::vector<ea_t> code_refs_to(ea_t address);
std::vector<ea_t> code_refs_from(ea_t address);

// True when at least one element of `list` differs from `value`.
bool has_other_than(ea_t value, const std::vector<ea_t>& list);

}  // namespace brenk
