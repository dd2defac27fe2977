#include "elf/function_layout.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace brenk {

std::vector<FunctionRange> lay_out_functions(std::vector<FunctionCandidate> candidates) {
  std::sort(candidates.begin(), candidates.end(),
            [](const FunctionCandidate& a, const FunctionCandidate& b) {
              return std::tie(a.source, a.start, b.end, a.name_rank, a.name) <
                     std::tie(b.source, b.start, a.end, b.name_rank, b.name);
            });
  std::map<std::uint64_t, FunctionRange> taken;
  for (FunctionCandidate& c : candidates) {
    if (c.end <= c.start) continue;
    auto next = taken.upper_bound(c.start);
    if (next != taken.begin() && std::prev(next)->second.end > c.start) continue;
    const std::uint64_t end = next != taken.end() ? std::min(c.end, next->first) : c.end;
    taken.emplace_hint(next, c.start, FunctionRange{c.start, end, c.source, std::move(c.name)});
  }
  std::vector<FunctionRange> functions;
  functions.reserve(taken.size());
  for (auto& [start, range] : taken) functions.push_back(std::move(range));
  return functions;
}

}  // namespace brenk
