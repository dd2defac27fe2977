// The analysis of a run's hit log into per-block and per-function counts and times.
#pragma once

#include <vector>

#include "analysis/hit_log.hpp"
#include "analysis/stats_table.hpp"

namespace brenk {

// Counts every hit for its block and, when the hit is at a function's start,
// for that function; attributes the time between two consecutive hits to the
// block of the earlier one and to the function that holds it. Prints the
// progress message and an "Internal Error: " message where the tables and the
// database disagree. Never adds or removes a table entry. Returns every
// address the log holds, once each, in ascending order.
std::vector<ea_t> analyze_events(const HitLog& log, BlockTable& blocks, FunctionTable& functions);

}  // namespace brenk
