#include "host/host.hpp"
#include "report/ranking_tables.hpp"
#include "report/table_markup.hpp"
#include "report/value_format.hpp"

namespace brenk {

std::string event_log_rows(const HitLog& log) {
  std::string out;
  HitTimeFormatter clock;
  std::string time_text;
  // Consecutive hits are often in the same function: its escaped name is
  // looked up once per run of hits instead of once per hit.
  const func_t* last_function = nullptr;
  ea_t last_start = BADADDR;
  std::string name;
  std::uint32_t number = 1;
  for (const HitEvent& e : log) {
    write_row_start(out, number);
    write_cell(out, format_unsigned(number), "center", "");
    time_text.clear();
    clock.append(time_text, e.hit_time);
    write_cell(out, time_text, "center", "");
    write_address_cell(out, e.address);
    const func_t* f = host::get_func(e.address);
    if (!f) {
      name.clear();
      last_function = nullptr;
      last_start = BADADDR;
    } else if (!last_function || f->start_ea != last_start) {
      name = html_escape(function_name(*f));
      last_function = f;
      last_start = f->start_ea;
    }
    // A hit outside every function shows an empty name.
    write_cell(out, name, "left", "");
    ++number;
  }
  return out;
}

}  // namespace brenk
