#include "elf/function_finder.hpp"

#include <sched.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <thread>

#include "elf/code_padding.hpp"

namespace brenk {
namespace {

// Each decoder past the first takes at least this much code, below which one
// decoder is quicker.
constexpr std::uint64_t kParallelDecodeBytes = 256 * 1024;
// Past this many decoders, each one's learning of instruction shapes and its
// start cost more than its share of the work saves.
constexpr std::size_t kMostDecoders = 8;

// The cores this process may run on.
std::size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Where each of `parts` stretches of `items` (ascending) of about equal
// size begins: part p at the first item past p / parts of their `total` size.
template <class Item, class Size>
std::vector<std::size_t> part_begins(const std::vector<Item>& items, std::uint64_t total,
                                     std::size_t parts, Size size) {
  std::vector<std::size_t> begins{0};
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < items.size() && begins.size() < parts; ++i) {
    if (sum >= total / parts * begins.size()) begins.push_back(i);
    sum += size(items[i]);
  }
  return begins;
}

}  // namespace

FunctionFinder::FunctionFinder(const ProgramBytes& bytes, int bits, std::vector<ea_t> no_return,
                               const FunctionStartOptions& options)
    : bytes_(bytes),
      bits_(bits),
      no_return_(std::move(no_return)),
      options_(options),
      flow_(bytes, bits, no_return_, options.call_targets),
      padding_brief_(bits),
      padding_decoder_(bits) {}

void FunctionFinder::decode_function(const Function& f) {
  flow_.decode_function(static_cast<ea_t>(f.range.start), static_cast<ea_t>(f.range.end),
                        f.entries);
}

void FunctionFinder::decode(std::vector<FunctionRange> laid_out,
                            const std::vector<std::uint64_t>& landing_pads) {
  // Executable regions fit 32-bit addresses (ElfImage checks), and so do the
  // functions and landing pads inside them.
  std::vector<Function> functions;
  functions.reserve(laid_out.size());
  for (FunctionRange& range : laid_out) {
    Function f{std::move(range), {}};
    for (auto it = std::lower_bound(landing_pads.begin(), landing_pads.end(), f.range.start);
         it != landing_pads.end() && *it < f.range.end; ++it)
      f.entries.push_back(static_cast<ea_t>(*it));
    functions.push_back(std::move(f));
  }
  // On a large program, more decoders in threads of their own take the
  // upper parts of the code, and the first decoder then absorbs what they
  // made in order, which gives what one decoder alone would have made.
  const auto size = [](const Function& f) { return f.range.end - f.range.start; };
  std::uint64_t total = 0;
  for (const Function& f : functions) total += size(f);
  const std::size_t parts = std::min(
      {usable_cores(), kMostDecoders, std::max<std::size_t>(1, total / kParallelDecodeBytes)});
  std::vector<std::size_t> begins = part_begins(functions, total, parts, size);
  begins.push_back(functions.size());
  const auto decode_part = [&](FlowDisassembler& flow, std::size_t part) {
    std::uint64_t bytes = 0;
    for (std::size_t i = begins[part]; i < begins[part + 1]; ++i) bytes += size(functions[i]);
    flow.reserve(bytes);
    for (std::size_t i = begins[part]; i < begins[part + 1]; ++i) {
      const Function& f = functions[i];
      flow.decode_function(static_cast<ea_t>(f.range.start), static_cast<ea_t>(f.range.end),
                           f.entries);
    }
  };
  std::deque<FlowDisassembler> upper;
  for (std::size_t part = 1; part + 1 < begins.size(); ++part)
    upper.emplace_back(bytes_, bits_, no_return_, options_.call_targets);
  std::vector<std::exception_ptr> failures(upper.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t n = 0; n < upper.size(); ++n)
      workers.emplace_back([&, n] {
        try {
          decode_part(upper[n], n + 1);
        } catch (...) {
          failures[n] = std::current_exception();
        }
      });
    decode_part(flow_, 0);
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  for (FlowDisassembler& flow : upper) flow_.absorb(std::move(flow));
  for (Function& f : functions)
    functions_.emplace_hint(functions_.end(), static_cast<ea_t>(f.range.start), std::move(f));
}

void FunctionFinder::follow_targets() {
  // Jumps and calls that leave a function lead on: into a part of another
  // function that its own flow does not reach (a cold part that the hot part
  // jumps to), which is decoded again with that entry; or into unclaimed code
  // (a function without symbol or call-frame entry, such as hand-written
  // assembly), which starts one that runs to the next.
  for (std::vector<FlowDisassembler::Target> targets = flow_.take_targets_out(); !targets.empty();
       targets = flow_.take_targets_out()) {
    std::vector<ea_t> entered;  // decoded again at the end of the round
    for (const auto& [target, called] : targets) {
      auto next = functions_.upper_bound(target);
      if (next != functions_.begin() && std::prev(next)->second.range.end > target) {
        Function& f = std::prev(next)->second;
        const ea_t f_start = static_cast<ea_t>(f.range.start);
        const bool open = options_.call_targets && !end_is_known(f.range.source);
        const FlowDisassembler::Reach reach = flow_.reach(f_start, target);
        if (open && reach == FlowDisassembler::Reach::not_reached &&
            target >= flow_.flow_end(f_start)) {
          // f's end was only the next start known: the target ends it.
          Function split{{target, f.range.end, FunctionSource::call_target, {}}, {}};
          flow_.cut(f_start, target);
          f.range.end = target;
          decode_function(split);
          functions_.emplace(target, std::move(split));
          continue;
        }
        if (open && target != f_start &&
            ((reach == FlowDisassembler::Reach::code_head &&
              flow_.may_start_function(f_start, target, called)) ||
             (reach == FlowDisassembler::Reach::not_reached && called))) {
          // f's flow ran into a function that it jumps to at its end, or
          // that follows a call to one that does not return, or went past
          // one: called (or jumped to) from elsewhere, that one starts here,
          // and f ends here.
          Function split{{target, f.range.end, FunctionSource::call_target, {}}, {}};
          f.range.end = target;
          std::erase_if(f.entries, [cut = target](ea_t e) { return e >= cut; });
          entered.push_back(f_start);
          decode_function(split);
          functions_.emplace(target, std::move(split));
          continue;
        }
        if (reach != FlowDisassembler::Reach::not_reached) continue;
        if (std::find(f.entries.begin(), f.entries.end(), target) != f.entries.end()) continue;
        f.entries.push_back(target);
        entered.push_back(f_start);
        continue;
      }
      const ByteRegion* region = bytes_.code_at(target);
      if (!region) continue;
      const std::uint64_t end = next != functions_.end()
                                    ? std::min<std::uint64_t>(next->first, region->end())
                                    : region->end();
      Function f{{target, end, FunctionSource::call_target, {}}, {}};
      decode_function(f);
      functions_.emplace(target, std::move(f));
    }
    std::sort(entered.begin(), entered.end());
    entered.erase(std::unique(entered.begin(), entered.end()), entered.end());
    for (ea_t start : entered) decode_function(functions_.at(start));
  }
}

bool FunctionFinder::unclaimed(ea_t start, ea_t& end, Function*& owner) {
  const ByteRegion* region = bytes_.code_at(start);
  if (!region) return false;
  auto next = functions_.upper_bound(start);
  owner = nullptr;
  if (next != functions_.begin() && std::prev(next)->second.range.end > start) {
    owner = &std::prev(next)->second;
    if (owner->range.start == start || end_is_known(owner->range.source) ||
        start < flow_.flow_end(static_cast<ea_t>(owner->range.start)))
      return false;
    end = static_cast<ea_t>(owner->range.end);
    return true;
  }
  end = static_cast<ea_t>(next != functions_.end()
                              ? std::min<std::uint64_t>(next->first, region->end())
                              : region->end());
  return true;
}

bool FunctionFinder::references_plausible(ea_t function, bool gap) const {
  for (const FlowDisassembler::Leaving& leaving : flow_.references_out(function)) {
    const ea_t to = leaving.to;
    if (!bytes_.code_at(to)) return false;
    auto next = functions_.upper_bound(to);
    if (next == functions_.begin()) continue;
    const FlowDisassembler::Reach reach = flow_.reach(std::prev(next)->first, to);
    if (reach == FlowDisassembler::Reach::inside_instruction) return false;
    // Only a cold part jumps into the middle of another function, and the
    // hot part's jump to it finds it first: a gap that does is a part of
    // that function that its flow did not reach (a case of a switch).
    if (gap && !leaving.called && reach == FlowDisassembler::Reach::code_head &&
        std::prev(next)->first != to)
      return false;
  }
  return true;
}

bool FunctionFinder::try_start(ea_t start, FunctionSource source) {
  ea_t end;
  Function* owner;
  bool ran_into = false;
  if (!unclaimed(start, end, owner)) {
    // A code pointer may also lead into the flow of a function of unknown
    // end that ran into the one it points at (see may_start_function), or
    // past it.
    if (source != FunctionSource::code_pointer || !options_.call_targets) return false;
    auto next = functions_.upper_bound(start);
    if (next == functions_.begin()) return false;
    owner = &std::prev(next)->second;
    const ea_t owner_start = static_cast<ea_t>(owner->range.start);
    if (owner->range.end <= start || owner_start == start || end_is_known(owner->range.source) ||
        flow_.reach(owner_start, start) == FlowDisassembler::Reach::inside_instruction ||
        (flow_.reach(owner_start, start) == FlowDisassembler::Reach::code_head &&
         !flow_.may_start_function(owner_start, start, true)))
      return false;
    end = static_cast<ea_t>(owner->range.end);
    ran_into = true;
  }
  if (!flow_.decode_function(start, end) ||
      !references_plausible(start, source == FunctionSource::gap)) {
    flow_.forget(start);
    return false;
  }
  if (owner) {
    owner->range.end = start;
    if (ran_into) {
      std::erase_if(owner->entries, [start](ea_t e) { return e >= start; });
      decode_function(*owner);
    } else {
      flow_.cut(static_cast<ea_t>(owner->range.start), start);
    }
  }
  functions_.emplace(start, Function{{start, end, source, {}}, {}});
  return true;
}

std::size_t FunctionFinder::try_starts(const std::vector<std::uint64_t>& starts,
                                       FunctionSource source) {
  std::size_t taken = 0;
  for (std::uint64_t start : starts)
    if (start < BADADDR && try_start(static_cast<ea_t>(start), source)) ++taken;
  return taken;
}

std::vector<FunctionFinder::Stretch> FunctionFinder::unclaimed_stretches() const {
  std::vector<Stretch> stretches;
  for (const ByteRegion& region : bytes_.code()) {
    ea_t position = static_cast<ea_t>(region.start);
    for (auto it = functions_.lower_bound(position);
         it != functions_.end() && it->first < region.end(); ++it) {
      if (position < it->first) stretches.push_back({position, it->first});
      const FunctionRange& f = it->second.range;
      position = end_is_known(f.source) ? static_cast<ea_t>(f.end) : flow_.flow_end(it->first);
    }
    if (position < region.end()) stretches.push_back({position, static_cast<ea_t>(region.end())});
  }
  return stretches;
}

std::size_t FunctionFinder::scan_unclaimed(FunctionSource source) {
  std::size_t taken = 0;
  for (const Stretch& stretch : unclaimed_stretches()) {
    for (ea_t position = stretch.start; position < stretch.end;) {
      std::span<const std::uint8_t> code = bytes_.from(position);
      code = code.first(std::min<std::size_t>(code.size(), stretch.end - position));
      const std::size_t padding = padding_length(padding_brief_, padding_decoder_, code, position);
      if (padding >= code.size()) break;
      const ea_t start = position + static_cast<ea_t>(padding);
      if (source == FunctionSource::endbr && !starts_with_endbr(code.subspan(padding))) break;
      if (!try_start(start, source)) break;
      ++taken;
      position = flow_.flow_end(start);
    }
  }
  if (taken > 0) follow_targets();
  return taken;
}

}  // namespace brenk
