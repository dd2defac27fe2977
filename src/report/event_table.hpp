// The rows of the report's event log.
#pragma once

#include <string>
#include <vector>

#include "analysis/hit_log.hpp"
#include "report/row_sink.hpp"

namespace brenk {

// One row per hit, in log order: number, local time, address, function name.
// These rows have no closing "</tr>".
std::string event_log_rows(const HitLog& log);
// The same rows, written to `out`; `addresses` holds every address of the
// log, once each.
void write_event_log_rows(RowSink& out, const HitLog& log, const std::vector<ea_t>& addresses);

}  // namespace brenk
