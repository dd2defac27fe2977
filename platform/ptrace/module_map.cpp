/*
 * Translates between database addresses and those of the running process, for an executable at one
 * bias and libraries that come and go. follow() compares a fresh maps text with the bias kept for
 * each library and reports what appeared, what left and which breakpoints to arm. The translations
 * compute with those biases, so they are as current as the last follow(). Breakpoints stay in a
 * sorted list apart from the mappings, which lets follow() pick a library's own by address range.
 */
#include "ptrace/module_map.hpp"

#include <algorithm>
#include <charconv>

namespace brenk {

namespace {

struct Mapping {
  std::uint64_t start;
  std::uint64_t offset;
  // A view into the parsed line, valid as long as the maps text is; empty for an anonymous
  // mapping.
  std::string_view path;
};

// One line of /proc/PID/maps: "start-end perms offset dev inode   path".
std::optional<Mapping> parse_mapping(std::string_view line) {
  Mapping m{};
  std::size_t field = 0;
  std::size_t at = 0;
  auto next_field = [&]() -> std::string_view {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t begin = at;
    while (at < line.size() && line[at] != ' ') ++at;
    ++field;
    return line.substr(begin, at - begin);
  };
  const std::string_view range = next_field();
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (std::from_chars(range.data(), range.data() + dash, m.start, 16).ec != std::errc()) {
    return std::nullopt;
  }
  next_field();  // permissions
  const std::string_view offset = next_field();
  if (std::from_chars(offset.data(), offset.data() + offset.size(), m.offset, 16).ec !=
      std::errc()) {
    return std::nullopt;
  }
  next_field();  // device
  next_field();  // inode
  while (at < line.size() && line[at] == ' ') ++at;
  m.path = line.substr(at);
  return m;
}

}  // namespace

ModuleMap::ModuleMap(std::uint64_t main_bias, std::vector<TracedModule> libraries)
    : main_bias_(main_bias), libraries_(std::move(libraries)), bias_(libraries_.size()) {}

int ModuleMap::library_of(ea_t ea) const {
  // The library just before the first one starting past ea is the one candidate. With [0x1000,
  // 0x2000) and [0x5000, 0x6000), 0x3000 leads to the first, which ends below it, so the answer is
  // -1.
  auto it = std::upper_bound(libraries_.begin(), libraries_.end(), ea,
                             [](ea_t a, const TracedModule& m) { return a < m.start; });
  if (it == libraries_.begin() || ea >= std::prev(it)->end) return -1;
  return static_cast<int>(std::prev(it) - libraries_.begin());
}

std::optional<RemoteAddress> ModuleMap::to_runtime(ea_t ea) const {
  const int i = library_of(ea);
  if (i < 0) return RemoteAddress{main_bias_ + ea};
  const auto& bias = bias_[static_cast<std::size_t>(i)];
  if (!bias) return std::nullopt;
  // Taking off the slide gives the link-time address: 0x10400 with slide 0x10000 and bias
  // 0x7f0000000000 becomes 0x7f0000000400.
  return RemoteAddress{ea - libraries_[static_cast<std::size_t>(i)].slide + *bias};
}

ea_t ModuleMap::library_to_database(RemoteAddress at) const {
  for (std::size_t i = 0; i < libraries_.size(); ++i) {
    if (!bias_[i]) continue;
    const TracedModule& m = libraries_[i];
    const std::uint64_t low = m.start - m.slide + *bias_[i];
    if (at.value >= low && at.value - low < m.end - m.start) {
      // Lookup copies these three after each call here; a miss leaves the previous range in place.
      // The shift may wrap below zero, which the unsigned subtraction undoes.
      last_low_ = low;
      last_size_ = m.end - m.start;
      last_shift_ = *bias_[i] - m.slide;
      return static_cast<ea_t>(at.value - last_shift_);
    }
  }
  return static_cast<ea_t>(at.value - main_bias_);
}

void ModuleMap::add_breakpoint(ea_t ea) {
  auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), ea);
  if (it == breakpoints_.end() || *it != ea) breakpoints_.insert(it, ea);
}

void ModuleMap::remove_breakpoint(ea_t ea) {
  auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), ea);
  if (it != breakpoints_.end() && *it == ea) breakpoints_.erase(it);
}

ModuleMap::Changes ModuleMap::follow(std::string_view maps) {
  std::vector<std::optional<std::uint64_t>> now(libraries_.size());
  while (!maps.empty()) {
    const std::size_t end = maps.find('\n');
    const std::string_view line = maps.substr(0, end);
    maps = end == std::string_view::npos ? std::string_view{} : maps.substr(end + 1);
    const std::optional<Mapping> m = parse_mapping(line);
    if (!m || m->offset != 0) continue;
    for (std::size_t i = 0; i < libraries_.size(); ++i) {
      if (m->path != libraries_[i].file) continue;
      const std::uint64_t bias = m->start - libraries_[i].first_page;
      // The lowest mapping at offset 0 is the library's own.
      if (!now[i] || bias < *now[i]) now[i] = bias;
    }
  }
  Changes changes;
  for (std::size_t i = 0; i < libraries_.size(); ++i) {
    if (now[i] == bias_[i]) continue;
    // An empty range makes the first test of a new Lookup fail, so no address is translated with
    // the shift of a library that has moved.
    last_size_ = 0;
    const TracedModule& m = libraries_[i];
    // A moved library counts both as gone and as mapped. Its old range must be worked out before
    // the bias is overwritten.
    if (bias_[i]) {
      const std::uint64_t low = m.start - m.slide + *bias_[i];
      changes.gone.emplace_back(RemoteAddress{low}, RemoteAddress{low + (m.end - m.start)});
    }
    bias_[i] = now[i];
    if (!now[i]) continue;
    changes.mapped.push_back(i);
    for (auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), m.start);
         it != breakpoints_.end() && *it < m.end; ++it) {
      changes.to_arm.push_back(*it);
    }
  }
  return changes;
}

}  // namespace brenk
