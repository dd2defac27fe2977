// The rows of the report's event log.
#pragma once

#include <string>
#include <vector>

#include "analysis/hit_log.hpp"
#include "report/address_names.hpp"
#include "report/table_rows.hpp"

namespace brenk {

// One row per hit, in log order: number, local time, address, function name.
// These rows have no closing "</tr>".
class EventRows : public TableRows {
 public:
  // `names` has been asked for every address of the log. Both must outlive
  // the rows.
  EventRows(const HitLog& log, const AddressNames& names);

  bool next_piece(RowPiece& piece) const override;
  void write(const RowPiece& piece, std::string& out) const override;

 private:
  const HitLog& log_;
  const AddressNames& names_;
  std::vector<std::string> cells_;  // the name cell of each function, 0 for none
};

// The rows of the whole log.
std::string event_log_rows(const HitLog& log);

}  // namespace brenk
