/*
 * Keeps heads and functions in sorted arrays whose entries do not overlap, so the nearest entry
 * that starts at or below an address is the only one that can contain it. Code references are just
 * appended to edges_; the first reference query after an addition sorts that list into two
 * indexes, one for each direction. Lookups begin at a remembered position and fall back to a
 * binary search. The const queries therefore still write the hints and indexes, so threads that
 * share one Database need a lock even for reading.
 */
#include "kernel/database.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "common/hex.hpp"

namespace brenk {

void Database::add_head(ea_t ea, std::uint32_t size, bool code, std::optional<flags_t> flags) {
  if (size == 0) throw std::invalid_argument("item at " + hex(ea) + " has size 0");
  // The sum is taken in 64 bits so that it cannot wrap. An item may end exactly at BADADDR but not
  // beyond, which also keeps the 32-bit sums in the overlap tests below from wrapping.
  if (std::uint64_t{ea} + size > std::uint64_t{BADADDR})
    throw std::invalid_argument("item at " + hex(ea) + " runs past the end of the address space");
  // Sources add their items in ascending order: appending needs no search.
  auto it = !heads_.empty() && heads_.back().ea < ea
                ? heads_.end()
                : std::lower_bound(heads_.begin(), heads_.end(), ea,
                                   [](const Head& h, ea_t a) { return h.ea < a; });
  // `it` is the first head at or above `ea`, so a second item at the same address is caught here
  // too. With a head at 0x100, adding 4 bytes at 0xFE fails because 0x100 < 0x102.
  if (it != heads_.end() && it->ea < ea + size)
    throw std::invalid_argument("item at " + hex(ea) + " overlaps the item at " + hex(it->ea));
  // Present items do not overlap, so no item before the previous one can reach `ea`. Touching is
  // allowed: an item ending at 0x104 leaves 0x104 free.
  if (it != heads_.begin() && std::prev(it)->ea + std::prev(it)->size > ea)
    throw std::invalid_argument("item at " + hex(ea) + " overlaps the item at " +
                                hex(std::prev(it)->ea));
  Head h{ea, size, flags.value_or(code ? FF_CODE : FF_DATA), flags.has_value()};
  heads_.insert(it, h);
}

void Database::add_function(ea_t start, ea_t end, std::optional<std::string> name) {
  if (end <= start)
    throw std::invalid_argument("function at " + hex(start) + " has an empty range");
  // Sources add their functions in ascending order: appending needs no search.
  auto next = functions_.empty() || functions_.back().range.start_ea < start
                  ? functions_.end()
                  : std::lower_bound(functions_.begin(), functions_.end(), start,
                                     [](const Function& f, ea_t a) { return f.range.start_ea < a; });
  if (next != functions_.end() && next->range.start_ea < end)
    throw std::invalid_argument("function " + hex(start) + ".." + hex(end) +
                                " overlaps the function at " + hex(next->range.start_ea));
  if (next != functions_.begin() && std::prev(next)->range.end_ea > start)
    throw std::invalid_argument("function " + hex(start) + ".." + hex(end) +
                                " overlaps the function at " +
                                hex(std::prev(next)->range.start_ea));
  functions_.insert(next, Function{func_t{start, end}, std::move(name)});
}

bool Database::del_function(ea_t start) {
  // The lookup also answers for addresses inside or past a function, hence the test for an exact
  // start. function_hint_ may be left past the end by the erase; the next lookup checks it against
  // the size.
  const std::size_t at = function_at_or_below(start);
  if (at == npos || functions_[at].range.start_ea != start) return false;
  functions_.erase(functions_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

void Database::add_cref(ea_t from, ea_t to) {
  edges_.emplace_back(from, to);
  // Repeated pairs are dropped when the index is built. Adding between queries costs a full
  // rebuild each time, so additions are best made in bulk.
  cref_index_valid_ = false;
}

namespace {

// The index of the last element of the ascending `items` whose key is at or
// below `ea`, or `none`. `hint` is where the last answer was: a walk in
// ascending order finds its answer there or just after it.
template <class Items, class Key>
std::size_t last_at_or_below(const Items& items, ea_t ea, std::size_t& hint, Key key,
                             std::size_t none) {
  const std::size_t n = items.size();
  const std::size_t h = hint;
  // The hint is only a guess and is tested before use, so changes to the array need not reset it.
  // With keys 10, 20, 30 and hint 0, a query for 25 passes 10, finds 20 at or below and 30 above,
  // and answers index 1.
  if (h < n && key(items[h]) <= ea) {
    if (h + 1 == n || key(items[h + 1]) > ea) return h;
    if (h + 2 == n || key(items[h + 2]) > ea) return hint = h + 1;
  }
  auto it = std::upper_bound(items.begin(), items.end(), ea,
                             [&key](ea_t a, const auto& item) { return a < key(item); });
  if (it == items.begin()) return none;
  return hint = static_cast<std::size_t>(it - items.begin()) - 1;
}

}  // namespace

std::size_t Database::head_at_or_below(ea_t ea) const {
  return last_at_or_below(heads_, ea, head_hint_, [](const Head& h) { return h.ea; }, npos);
}

std::size_t Database::function_at_or_below(ea_t ea) const {
  return last_at_or_below(functions_, ea, function_hint_,
                          [](const Function& f) { return f.range.start_ea; }, npos);
}

flags_t Database::flags(ea_t ea) const {
  const std::size_t at = head_at_or_below(ea);
  if (at == npos) return 0;
  const Head& h = heads_[at];
  // `ea` is not below h.ea here, so the unsigned difference is the offset into the item. An offset
  // equal to the size is the first byte after it, which belongs to a gap.
  if (ea - h.ea >= h.size) return 0;
  if (h.ea != ea) return FF_TAIL;
  if (h.explicit_flags) return h.flags;
  flags_t f = h.flags;
  // FF_FUNC is worked out at each query instead of being stored, so adding or deleting a function
  // changes the answer without touching the heads.
  if ((f & MS_CLS) == FF_CODE) {
    const std::size_t function = function_at_or_below(ea);
    if (function != npos && functions_[function].range.start_ea == ea) f |= FF_FUNC;
  }
  return f;
}

ea_t Database::next_head(ea_t ea, ea_t maxea) const {
  const std::size_t at = head_at_or_below(ea);
  // With no head at or below `ea`, the first head of all is the next one. From the middle of an
  // item, the answer is the head after that item.
  const std::size_t next = at == npos ? 0 : at + 1;
  if (next >= heads_.size() || heads_[next].ea >= maxea) return BADADDR;
  return heads_[next].ea;
}

const func_t* Database::function_at(std::size_t n) const {
  return n < functions_.size() ? &functions_[n].range : nullptr;
}

const func_t* Database::function_containing(ea_t ea) const {
  const std::size_t at = function_at_or_below(ea);
  if (at == npos || ea >= functions_[at].range.end_ea) return nullptr;
  return &functions_[at].range;
}

const std::string* Database::function_name(ea_t start) const {
  const std::size_t at = function_at_or_below(start);
  if (at == npos || functions_[at].range.start_ea != start || !functions_[at].name) return nullptr;
  return &*functions_[at].name;
}

std::span<const ea_t> Database::CrefIndex::lookup(ea_t key) const {
  const std::size_t n = keys.size();
  const std::size_t h = hint;
  std::size_t lo;
  if (h < n && keys[h] < key) {
    // Ahead of the last answer: gallop forward from it.
    std::size_t below = h, step = 1;  // keys[below] < key
    // The step doubles while the key is still ahead: from hint 0 the probes are at 1, 3, 7 and 15.
    // A near key costs a few probes, a far one a logarithmic number.
    while (below + step < n && keys[below + step] < key) {
      below += step;
      step *= 2;
    }
    // Either `end` is n or keys[end] is not below the key, so the first match lies between below +
    // 1 and `end`, and the search may rightly return `end` itself.
    const std::size_t end = std::min(below + step, n);
    lo = static_cast<std::size_t>(
        std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(below + 1),
                         keys.begin() + static_cast<std::ptrdiff_t>(end), key) -
        keys.begin());
  } else if (h <= n && (h == 0 || keys[h - 1] < key)) {
    lo = h;  // at the last answer
  } else {
    lo = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
  }
  // Kept even when the key is absent: it is then the place where the key would stand, and the next
  // higher key is looked for from there.
  hint = lo;
  // Up to 16 equal keys are counted one by one; a longer run is finished by binary search. An
  // absent key leaves hi equal to lo and gives an empty span.
  std::size_t hi = lo;
  while (hi < n && hi - lo < 16 && keys[hi] == key) ++hi;
  if (hi < n && keys[hi] == key)
    hi = static_cast<std::size_t>(
        std::upper_bound(keys.begin() + static_cast<std::ptrdiff_t>(hi), keys.end(), key) -
        keys.begin());
  return {values.data() + lo, hi - lo};
}

void Database::CrefIndex::build(const std::vector<std::pair<ea_t, ea_t>>& edges,
                                bool key_is_first) {
  // A stable sort by key (least significant digit first, 11 bits a pass):
  // the references to one key stay in the order they were added.
  const std::size_t n = edges.size();
  std::vector<std::pair<ea_t, ea_t>> sorted(n), spare(n);
  for (std::size_t i = 0; i < n; ++i)
    sorted[i] = key_is_first ? edges[i] : std::pair{edges[i].second, edges[i].first};
  constexpr unsigned digit_bits = 11;
  constexpr std::size_t digits = std::size_t{1} << digit_bits;
  // The shifts are 0, 11 and 22, so three passes cover all 32 bits of a key.
  for (unsigned shift = 0; shift < 32; shift += digit_bits) {
    std::array<std::size_t, digits> place{};
    for (const auto& e : sorted) ++place[(e.first >> shift) & (digits - 1)];
    // When all keys share this digit, the pass would leave the order as it is. `sorted` already
    // holds the current order, so skipping needs no swap.
    if (n != 0 && place[(sorted[0].first >> shift) & (digits - 1)] == n) continue;
    std::size_t sum = 0;
    // Turns counts into start positions: counts 2, 0, 3 become 0, 2, 2. The next loop advances
    // each position as it places an element, which keeps equal digits in order.
    for (std::size_t& p : place) sum += std::exchange(p, sum);
    for (const auto& e : sorted) spare[place[(e.first >> shift) & (digits - 1)]++] = e;
    sorted.swap(spare);
  }
  spare = {};

  // A reference is a pair: one listed twice is kept once, at its first place.
  keys.resize(n);
  values.resize(n);
  std::size_t kept = 0;
  std::vector<std::pair<ea_t, std::size_t>> by_value;  // a large group's values, with their places
  std::vector<std::uint8_t> twice;
  for (std::size_t begin = 0; begin < n;) {
    const ea_t key = sorted[begin].first;
    std::size_t end = begin + 1;
    while (end < n && sorted[end].first == key) ++end;
    const std::size_t group = kept;
    if (end - begin <= 16) {
      for (std::size_t i = begin; i < end; ++i) {
        const ea_t value = sorted[i].second;
        if (std::find(values.begin() + static_cast<std::ptrdiff_t>(group),
                      values.begin() + static_cast<std::ptrdiff_t>(kept),
                      value) != values.begin() + static_cast<std::ptrdiff_t>(kept))
          continue;
        keys[kept] = key;
        values[kept++] = value;
      }
    } else {
      by_value.clear();
      for (std::size_t i = begin; i < end; ++i) by_value.emplace_back(sorted[i].second, i - begin);
      // Sorting by value, then place, puts the first occurrence ahead of its repeats. Values 7, 5,
      // 7 become (5,1), (7,0), (7,2), so only place 2 is marked. This avoids the quadratic search
      // used for small groups.
      std::sort(by_value.begin(), by_value.end());
      twice.assign(end - begin, 0);
      for (std::size_t i = 1; i < by_value.size(); ++i)
        if (by_value[i].first == by_value[i - 1].first) twice[by_value[i].second] = 1;
      for (std::size_t i = begin; i < end; ++i) {
        if (twice[i - begin]) continue;
        keys[kept] = key;
        values[kept++] = sorted[i].second;
      }
    }
    begin = end;
  }
  keys.resize(kept);
  values.resize(kept);
  hint = 0;
}

void Database::build_cref_index() const {
  by_from_.build(edges_, true);
  by_to_.build(edges_, false);
  // Set last, so that a build that throws leaves the index marked invalid and the next query
  // builds it again.
  cref_index_valid_ = true;
}

std::span<const ea_t> Database::crefs_to(ea_t to) const {
  if (!cref_index_valid_) build_cref_index();
  return by_to_.lookup(to);
}

std::span<const ea_t> Database::crefs_from(ea_t from) const {
  if (!cref_index_valid_) build_cref_index();
  return by_from_.lookup(from);
}

std::size_t Database::cref_count() const {
  if (!cref_index_valid_) build_cref_index();
  return by_from_.keys.size();
}

}  // namespace brenk
