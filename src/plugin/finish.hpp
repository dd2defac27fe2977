// The finish step: the end of a profiling run at process exit.
#pragma once

#include "analysis/hit_log.hpp"
#include "host_abi.hpp"

namespace brenk {

// The per-block action of the removal walk: deletes the breakpoint at `address`.
void delete_block_breakpoint(const ea_t& address);

// The tables, the analysis of `events`, the ranked lists and the report, from
// the run's breakpoints (still set) and the database's functions.
void analyze_and_report(const HitLog& events);

// Ends a run at process exit: analysis, report, breakpoint removal, unhooking;
// frees `log`.
void finish_profiling(HitLog* log);

}  // namespace brenk
