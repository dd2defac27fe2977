// The rows of the report's block tables.
#pragma once

#include <string>

#include "analysis/ranked_list.hpp"

namespace brenk {

// Ranks the block list in place by `ordering`, then writes one row per block
// with hits: number, address, function name, time, time share, hits, hit share.
std::string block_table_rows(RankedList& list, Ordering ordering);
// The same rows, appended to `out`.
void append_block_table_rows(std::string& out, RankedList& list, Ordering ordering);

}  // namespace brenk
