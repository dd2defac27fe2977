// The rows of the report's function tables.
#pragma once

#include <string>

#include "analysis/ranked_list.hpp"

namespace brenk {

// Ranks the function list in place by `ordering`, then writes one row per
// function with hits: number, name, start, time, time share, hits, hit share,
// average time.
std::string function_table_rows(RankedList& list, Ordering ordering);
// The same rows, appended to `out`.
void append_function_table_rows(std::string& out, RankedList& list, Ordering ordering);

}  // namespace brenk
