#include "plugin/finish.hpp"

#include "analysis/event_analysis.hpp"
#include "analysis/ranked_list.hpp"
#include "analysis/stats_table.hpp"
#include "codemodel/block_walker.hpp"
#include "host/host.hpp"
#include "plugin/debugger_handler.hpp"
#include "plugin/hooked_logs.hpp"
#include "report/report.hpp"

namespace brenk {

void delete_block_breakpoint(const ea_t& address) { host::del_bpt(address); }

void analyze_and_report(const HitLog& events) {
  // The block table reads the breakpoint list, so it is built while the run's
  // breakpoints are still set.
  BlockTable blocks = build_block_table();
  FunctionTable functions = build_function_table();
  const std::vector<ea_t> hit_addresses = analyze_events(events, blocks, functions);
  RankedList block_list = make_ranked_list(blocks);
  RankedList function_list = make_ranked_list(functions);
  generate_report(events, hit_addresses, block_list, function_list);
}

void finish_profiling(HitLog* log) {
  // Whatever happens while the report is made, the breakpoints are removed,
  // the hook is taken away and the log is freed.
  try {
    analyze_and_report(*log);
  } catch (...) {
  }
  // Nothing reads the hits any more: their memory goes back at once, before
  // the breakpoints are removed.
  log->clear();
  try {
    for_each_block_start(0, BADADDR, delete_block_breakpoint);
  } catch (...) {
  }
  host::end_of_requests();
  host::unhook_debugger(on_debugger_notification, log);
  hooked_logs().remove(log);
  delete log;
}

}  // namespace brenk
