#include "analysis/stats_table.hpp"

#include <algorithm>

#include "host/host.hpp"

namespace brenk {

namespace {

bool below(const StatsTable::Entry& entry, ea_t address) { return entry.first < address; }

}  // namespace

void StatsTable::file(ea_t address) {
  auto at = index_.end();
  if (!index_.empty() && index_.back().first >= address) {
    at = std::lower_bound(index_.begin(), index_.end(), address, below);
    if (at->first == address) return;
  }
  ProfileStats& record = records_.emplace_back(ProfileStats{address, 0, 0});
  index_.insert(at, Entry{address, &record});
}

ProfileStats* StatsTable::find(ea_t address) const {
  auto at = std::lower_bound(index_.begin(), index_.end(), address, below);
  return at != index_.end() && at->first == address ? at->second : nullptr;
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
