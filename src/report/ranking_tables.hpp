// The rows of the report's ranking tables and of its event log.
#pragma once

#include <string>

#include "analysis/ranked_list.hpp"
#include "plugin/hit_log.hpp"

namespace brenk {

// Ranks the function list in place by `ordering`, then writes one row per
// function with hits: number, name, start, time, time share, hits, hit share,
// average time.
std::string function_table_rows(RankedList& list, Ordering ordering);
// The same rows, appended to `out`.
void append_function_table_rows(std::string& out, RankedList& list, Ordering ordering);

// Ranks the block list in place by `ordering`, then writes one row per block
// with hits: number, address, function name, time, time share, hits, hit share.
std::string block_table_rows(RankedList& list, Ordering ordering);
// The same rows, appended to `out`.
void append_block_table_rows(std::string& out, RankedList& list, Ordering ordering);

// One row per hit, in log order: number, local time, address, function name.
// These rows have no closing "</tr>".
std::string event_log_rows(const HitLog& log);
// The same rows, appended to `out`.
void append_event_log_rows(std::string& out, const HitLog& log);

}  // namespace brenk
