#include "analysis/stats_table.hpp"

#include "host/host.hpp"

namespace brenk {

void StatsTable::file(ea_t address) {
  auto& slot = records_[address];
  if (!slot) slot = std::make_unique<ProfileStats>(ProfileStats{address, 0, 0});
}

ProfileStats* StatsTable::find(ea_t address) const {
  auto it = records_.find(address);
  return it == records_.end() ? nullptr : it->second.get();
}

FunctionTable build_function_table() {
  FunctionTable table;
  // The count is asked again after each record, as the list may change; the
  // loop ends as soon as the index reaches it.
  for (std::size_t i = 0; i < host::get_func_qty(); ++i)
    if (const func_t* f = host::getn_func(i)) table.file(f->start_ea);
  return table;
}

BlockTable build_block_table() {
  BlockTable table;
  for (std::uint32_t i = 0; i < host::get_bpt_qty(); ++i) {
    ea_t address;
    if (host::getn_bpt(i, address)) table.file(address);
  }
  return table;
}

}  // namespace brenk
