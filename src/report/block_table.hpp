// The rows of the report's block tables.
#pragma once

#include <string>

#include "analysis/ranked_list.hpp"
#include "report/address_names.hpp"
#include "report/row_sink.hpp"
#include "report/table_ranking.hpp"

namespace brenk {

// Ranks the block list in place by `ordering`, then writes one row per block
// with hits: number, address, function name, time, time share, hits, hit share.
std::string block_table_rows(RankedList& list, Ordering ordering);
// The rows of a ranking already taken, written to `out`, with the function
// names `names` gives (it is asked for any address it does not know).
void write_block_table_rows(RowSink& out, const TableRanking& ranking, AddressNames& names);

}  // namespace brenk
