#include "codemodel/block_walker.hpp"

#include "host/host.hpp"

namespace brenk {

ea_t next_code_head(ea_t position) {
  ea_t p = host::next_head(position);
  while (p != BADADDR && !host::is_code(host::get_flags(p))) p = host::next_head(p);
  return p;
}

std::vector<ea_t> code_refs_to(ea_t address) {
  std::vector<ea_t> refs;
  for (ea_t r = host::get_first_cref_to(address); r != BADADDR;
       r = host::get_next_cref_to(address, r))
    refs.push_back(r);
  return refs;
}

std::vector<ea_t> code_refs_from(ea_t address) {
  std::vector<ea_t> refs;
  for (ea_t r = host::get_first_cref_from(address); r != BADADDR;
       r = host::get_next_cref_from(address, r))
    refs.push_back(r);
  return refs;
}

bool has_other_than(ea_t value, const std::vector<ea_t>& list) {
  for (ea_t element : list)
    if (element != value) return true;
  return false;
}

namespace {

// has_other_than(value, code_refs_to(address)), read from the host one
// reference at a time, without a list, up to the first that answers.
bool refers_from_other_than(ea_t address, ea_t value) {
  for (ea_t r = host::get_first_cref_to(address); r != BADADDR;
       r = host::get_next_cref_to(address, r))
    if (r != value) return true;
  return false;
}

// has_other_than(value, code_refs_from(address)), in the same way.
bool refers_to_other_than(ea_t address, ea_t value) {
  for (ea_t r = host::get_first_cref_from(address); r != BADADDR;
       r = host::get_next_cref_from(address, r))
    if (r != value) return true;
  return false;
}

// The tests run in order and stop at the first answer. The reference lists
// are asked for only when the start test gets that far: the outcome is the
// same, and most heads are decided before.
bool is_block_start(ea_t position, ea_t previous, bool first) {
  if (!host::is_code(host::get_flags(position))) return false;
  const func_t* function = host::get_func(position);
  if (!function) return false;
  if (first) return true;
  if (function->start_ea == position) return true;
  if (refers_from_other_than(position, previous)) return true;
  return refers_to_other_than(previous, position);
}

}  // namespace

void for_each_block_start(ea_t from, ea_t to, const BlockAction& action) {
  if (from == to) return;
  ea_t position = from;
  ea_t previous = 0;
  bool first = true;
  for (;;) {
    if (is_block_start(position, previous, first)) {
      first = false;
      action(position);
    }
    previous = position;
    position = next_code_head(position);
    if (position == to) return;
    // The advance ends with BADADDR; a walk whose end is below the last code
    // head stops when it passes the end.
    if (position == BADADDR || (to != BADADDR && position > to)) return;
  }
}

}  // namespace brenk
