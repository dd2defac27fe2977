// The rows of the report's function tables.
#pragma once

#include <string>

#include "analysis/ranked_list.hpp"
#include "report/row_sink.hpp"
#include "report/table_ranking.hpp"

namespace brenk {

// Ranks the function list in place by `ordering`, then writes one row per
// function with hits: number, name, start, time, time share, hits, hit share,
// average time.
std::string function_table_rows(RankedList& list, Ordering ordering);
// The rows of a ranking already taken, written to `out`.
void write_function_table_rows(RowSink& out, const TableRanking& ranking);

}  // namespace brenk
