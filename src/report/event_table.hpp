// The rows of the report's event log.
#pragma once

#include <string>

#include "analysis/hit_log.hpp"
#include "report/address_names.hpp"
#include "report/row_sink.hpp"

namespace brenk {

// One row per hit, in log order: number, local time, address, function name.
// These rows have no closing "</tr>".
std::string event_log_rows(const HitLog& log);
// The same rows, written to `out`; `names` has been asked for every address
// of the log (on a machine with one core, it is asked as the rows go).
void write_event_log_rows(RowSink& out, const HitLog& log, AddressNames& names);

}  // namespace brenk
