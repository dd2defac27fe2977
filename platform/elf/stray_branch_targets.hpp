// Where code that the database does not hold may jump. The flow decoder
// misses code it cannot reach (the cases of a switch whose table it cannot
// read, functions nothing names); such code may still branch into code the
// database does hold, to an instruction that is no block start there. A
// patch that covers such a target would be entered in its middle.
#pragma once

#include <string>
#include <vector>

#include "kernel/database.hpp"

namespace brenk {

// The targets of direct jumps and calls found by decoding, one instruction
// after another, the executable bytes of the file at `path` that no code head
// of `db` (its database, at link-time addresses) covers: ascending, unique,
// each inside an executable region. The decoding may begin inside an
// instruction or in data: a target it finds may be no real one, which costs a
// patch, never a wrong count.
std::vector<ea_t> find_stray_branch_targets(const std::string& path, const Database& db);

}  // namespace brenk
