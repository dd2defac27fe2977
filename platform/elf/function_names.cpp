/*
 * Prepares function names on a worker thread and hands them out by binary search. The constructor
 * copies the named ranges, start() fills in their names, and name() joins the worker before it
 * reads any, so the shared vector needs no lock.
 */
#include "elf/function_names.hpp"

#include <algorithm>

#include "common/hex.hpp"
#include "elf/demangle.hpp"

namespace brenk {

std::string function_name(const FunctionRange& f, std::uint64_t entry) {
  if (f.name.empty()) return f.start == entry ? "_start" : "sub_" + hex(f.start).substr(2);
  return f.source == FunctionSource::plt_stub ? demangle(f.name) + "@plt" : demangle(f.name);
}

FunctionNames::FunctionNames(const std::vector<FunctionRange>& functions, std::uint64_t entry)
    : entry_(entry) {
  for (const FunctionRange& f : functions)
    if (!f.name.empty()) named_.push_back({f.start, f.source, f.name, {}});
}

void FunctionNames::start() {
  worker_ = std::jthread([this] {
    // The start doubles as the end because function_name() never reads the end.
    for (Named& n : named_) n.name = function_name({n.start, n.start, n.source, n.symbol}, entry_);
  });
}

std::string FunctionNames::name(const FunctionRange& f) {
  if (worker_.joinable()) worker_.join();
  if (f.name.empty()) return function_name(f, entry_);
  // Asked in ascending order, as the database adds functions.
  if (next_ >= named_.size() || named_[next_].start > f.start) next_ = 0;
  auto it = std::lower_bound(named_.begin() + static_cast<std::ptrdiff_t>(next_), named_.end(),
                             f.start, [](const Named& n, std::uint64_t a) { return n.start < a; });
  // An empty name means start() was never called, so the name is made here.
  if (it == named_.end() || it->start != f.start || it->source != f.source ||
      it->symbol != f.name || it->name.empty())
    return function_name(f, entry_);
  // Stays on the hit rather than past it, so asking for the same function again still finds it.
  next_ = static_cast<std::size_t>(it - named_.begin());
  return it->name;
}

}  // namespace brenk
