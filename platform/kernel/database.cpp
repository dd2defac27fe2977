#include "kernel/database.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "common/hex.hpp"

namespace brenk {

void Database::add_head(ea_t ea, std::uint32_t size, bool code, std::optional<flags_t> flags) {
  if (size == 0) throw std::invalid_argument("item at " + hex(ea) + " has size 0");
  if (std::uint64_t{ea} + size > std::uint64_t{BADADDR})
    throw std::invalid_argument("item at " + hex(ea) + " runs past the end of the address space");
  // Sources add their items in ascending order: appending needs no search.
  auto it = !heads_.empty() && heads_.back().ea < ea
                ? heads_.end()
                : std::lower_bound(heads_.begin(), heads_.end(), ea,
                                   [](const Head& h, ea_t a) { return h.ea < a; });
  if (it != heads_.end() && it->ea < ea + size)
    throw std::invalid_argument("item at " + hex(ea) + " overlaps the item at " + hex(it->ea));
  if (it != heads_.begin() && std::prev(it)->ea + std::prev(it)->size > ea)
    throw std::invalid_argument("item at " + hex(ea) + " overlaps the item at " +
                                hex(std::prev(it)->ea));
  Head h{ea, size, flags.value_or(code ? FF_CODE : FF_DATA), flags.has_value()};
  heads_.insert(it, h);
}

void Database::add_function(ea_t start, ea_t end, std::optional<std::string> name) {
  if (end <= start)
    throw std::invalid_argument("function at " + hex(start) + " has an empty range");
  auto next = functions_.lower_bound(start);
  if (next != functions_.end() && next->first < end)
    throw std::invalid_argument("function " + hex(start) + ".." + hex(end) +
                                " overlaps the function at " + hex(next->first));
  if (next != functions_.begin() && std::prev(next)->second.range.end_ea > start)
    throw std::invalid_argument("function " + hex(start) + ".." + hex(end) +
                                " overlaps the function at " + hex(std::prev(next)->first));
  functions_.emplace(start, Function{func_t{start, end}, std::move(name)});
  function_index_valid_ = false;
}

bool Database::del_function(ea_t start) {
  function_index_valid_ = false;
  return functions_.erase(start) != 0;
}

void Database::add_cref(ea_t from, ea_t to) {
  edges_.emplace_back(from, to);
  cref_index_valid_ = false;
}

const Database::Head* Database::head_containing(ea_t ea) const {
  auto it = std::upper_bound(heads_.begin(), heads_.end(), ea,
                             [](ea_t a, const Head& h) { return a < h.ea; });
  if (it == heads_.begin()) return nullptr;
  --it;
  return ea - it->ea < it->size ? &*it : nullptr;
}

flags_t Database::flags(ea_t ea) const {
  const Head* h = head_containing(ea);
  if (!h) return 0;
  if (h->ea != ea) return FF_TAIL;
  if (h->explicit_flags) return h->flags;
  flags_t f = h->flags;
  if ((f & MS_CLS) == FF_CODE && functions_.count(ea)) f |= FF_FUNC;
  return f;
}

ea_t Database::next_head(ea_t ea, ea_t maxea) const {
  auto it = std::upper_bound(heads_.begin(), heads_.end(), ea,
                             [](ea_t a, const Head& h) { return a < h.ea; });
  if (it == heads_.end() || it->ea >= maxea) return BADADDR;
  return it->ea;
}

const func_t* Database::function_at(std::size_t n) const {
  if (!function_index_valid_) {
    function_index_.clear();
    for (const auto& [start, f] : functions_) function_index_.push_back(&f.range);
    function_index_valid_ = true;
  }
  return n < function_index_.size() ? function_index_[n] : nullptr;
}

const func_t* Database::function_containing(ea_t ea) const {
  auto it = functions_.upper_bound(ea);
  if (it == functions_.begin()) return nullptr;
  --it;
  return ea < it->second.range.end_ea ? &it->second.range : nullptr;
}

const std::string* Database::function_name(ea_t start) const {
  auto it = functions_.find(start);
  if (it == functions_.end() || !it->second.name) return nullptr;
  return &*it->second.name;
}

std::span<const ea_t> Database::CrefIndex::lookup(ea_t key) const {
  auto [lo, hi] = std::equal_range(keys.begin(), keys.end(), key);
  return {values.data() + (lo - keys.begin()), static_cast<std::size_t>(hi - lo)};
}

void Database::build_cref_index() const {
  // A reference is a pair: one listed twice is kept once, at its first place.
  std::vector<std::pair<ea_t, ea_t>> unique;
  unique.reserve(edges_.size());
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(edges_.size());
  for (auto [from, to] : edges_)
    if (seen.insert(std::uint64_t{from} << 32 | to).second) unique.emplace_back(from, to);

  auto build = [&unique](CrefIndex& index, bool by_from) {
    std::vector<std::pair<ea_t, ea_t>> sorted;
    sorted.reserve(unique.size());
    for (auto [from, to] : unique) sorted.emplace_back(by_from ? from : to, by_from ? to : from);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    index.keys.resize(sorted.size());
    index.values.resize(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      index.keys[i] = sorted[i].first;
      index.values[i] = sorted[i].second;
    }
  };
  build(by_from_, true);
  build(by_to_, false);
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
