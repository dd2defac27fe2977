#include "export/run_profile.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "kernel/database.hpp"
#include "run/run_file_reader.hpp"

namespace brenk {

namespace {

// Time slices beyond this many are merged in pairs, the slice twice as long.
constexpr std::size_t max_slices = 4096;
// Calls deeper than this are not followed.
constexpr std::size_t max_call_depth = 100000;

std::string default_name(ea_t start) {
  char name[16];
  std::snprintf(name, sizeof name, "sub_%08X", start);
  return name;
}

// Where the hits go while the session is read.
class ProfileBuilder {
 public:
  ProfileBuilder(RunProfile& profile, const Database& db) : p_(profile), db_(db) {
    for (std::size_t i = 0; i < db.function_count(); ++i) {
      const func_t* f = db.function_at(i);
      const std::string* name = db.function_name(f->start_ea);
      p_.functions.push_back(
          FunctionProfile{f->start_ea, f->end_ea, name ? *name : default_name(f->start_ea)});
      function_by_start_.emplace(f->start_ea, i);
    }
    slice_counts_.assign(p_.functions.size(), 0);
    active_.assign(p_.functions.size(), 0);
  }

  // The block starts (ascending, as the run file has them), known before the
  // first hit.
  void set_blocks(const std::vector<ea_t>& starts) {
    for (ea_t start : starts) add_block(start);
  }

  void hit(ea_t address) {
    settle_pending();
    const std::size_t b = block_of(address);
    BlockProfile& block = p_.blocks[b];
    ++block.hits;
    ++p_.hits;
    std::size_t function = block.function;
    if (function != no_function) ++p_.functions[function].block_hits;
    const std::size_t started = started_by_block_[b];
    if (started != no_function) ++p_.functions[started].hits;
    follow_calls(started, function);
    previous_block_ = b;
    pending_ = b;
    pending_has_time_ = false;
  }

  void clock(std::int64_t us) {
    if (!any_clock_) p_.first_us = us;
    any_clock_ = true;
    p_.last_us = us;
    if (pending_ != npos && !pending_has_time_) {
      give_time(us);
      pending_has_time_ = true;
      count_in_slice(pending_, us);
    }
  }

  void exited(const DebugEvent& e) {
    p_.ended = true;
    p_.exit_code = e.exit_code;
    p_.signal = e.signal;
  }

  void finish() {
    settle_pending();
    while (!frames_.empty()) pop_frame(0);
    close_slice();
    // Blocks met only as hits, outside the armed list, were appended: order all.
    if (!std::is_sorted(p_.blocks.begin(), p_.blocks.end(),
                        [](const BlockProfile& a, const BlockProfile& b) { return a.start < b.start; })) {
      std::vector<std::size_t> order(p_.blocks.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b) { return p_.blocks[a].start < p_.blocks[b].start; });
      std::vector<std::size_t> new_index(order.size());
      std::vector<BlockProfile> sorted;
      sorted.reserve(order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        new_index[order[i]] = i;
        sorted.push_back(p_.blocks[order[i]]);
      }
      p_.blocks = std::move(sorted);
      for (CallEdge& c : p_.calls) c.caller_block = new_index[c.caller_block];
    }
    set_block_ends();
  }

 private:
  static constexpr std::size_t npos = ~std::size_t{0};

  struct Frame {
    std::size_t edge;
    bool nested;  // its callee was active already (recursion): its cost is the outer call's
    std::size_t callee;
    std::size_t caller_function;
    std::uint64_t hits_at_push;
    std::int64_t time_at_push;
  };

  std::size_t add_block(ea_t start) {
    const func_t* f = db_.function_containing(start);
    std::size_t function = no_function;
    if (f) function = function_by_start_.at(f->start_ea);
    p_.blocks.push_back(BlockProfile{start, start, function});
    const auto started = function_by_start_.find(start);
    started_by_block_.push_back(started != function_by_start_.end() ? started->second : no_function);
    block_by_start_.emplace(start, p_.blocks.size() - 1);
    return p_.blocks.size() - 1;
  }

  std::size_t block_of(ea_t address) {
    const auto it = block_by_start_.find(address);
    return it != block_by_start_.end() ? it->second : add_block(address);
  }

  // The hit before got no clock answer of its own: it takes the last one.
  void settle_pending() {
    if (pending_ != npos && !pending_has_time_) {
      give_time(last_time_);
      count_in_slice(pending_, last_time_);
    }
    pending_ = npos;
  }

  // The pending hit's time is `us`: the time since the hit before goes to
  // the hit before.
  void give_time(std::int64_t us) {
    if (timed_block_ != npos && us > last_time_) {
      const auto interval = static_cast<std::uint64_t>(us - last_time_);
      p_.blocks[timed_block_].time_us += interval;
      const std::size_t f = p_.blocks[timed_block_].function;
      if (f != no_function) p_.functions[f].time_us += interval;
    }
    if (timed_block_ == npos || us > last_time_) last_time_ = us;
    timed_block_ = pending_;
  }

  void count_in_slice(std::size_t block, std::int64_t us) {
    if (!any_clock_) return;
    const std::int64_t at = us - p_.first_us;
    const std::int64_t slice = at < 0 ? 0 : at / p_.slice_us;
    if (slice != current_slice_) {
      close_slice();
      current_slice_ = slice;
    }
    // Hits outside every function are not in the timeline.
    const std::size_t f = p_.blocks[block].function;
    if (f != no_function && slice_counts_[f]++ == 0) touched_.push_back(f);
  }

  void close_slice() {
    if (touched_.empty()) return;
    std::sort(touched_.begin(), touched_.end());
    TimeSlice s{p_.first_us + current_slice_ * p_.slice_us, {}};
    for (std::size_t f : touched_) {
      s.hits.emplace_back(f, slice_counts_[f]);
      slice_counts_[f] = 0;
    }
    touched_.clear();
    p_.timeline.push_back(std::move(s));
    if (p_.timeline.size() > max_slices) merge_slices();
  }

  void merge_slices() {
    p_.slice_us *= 2;
    std::vector<TimeSlice> merged;
    for (TimeSlice& s : p_.timeline) {
      const std::int64_t start =
          p_.first_us + (s.start_us - p_.first_us) / p_.slice_us * p_.slice_us;
      if (merged.empty() || merged.back().start_us != start) {
        merged.push_back(TimeSlice{start, std::move(s.hits)});
        continue;
      }
      std::vector<std::pair<std::size_t, std::uint64_t>> both;
      auto& a = merged.back().hits;
      std::size_t i = 0, j = 0;
      while (i < a.size() || j < s.hits.size()) {
        if (j == s.hits.size() || (i < a.size() && a[i].first < s.hits[j].first)) {
          both.push_back(a[i++]);
        } else if (i == a.size() || s.hits[j].first < a[i].first) {
          both.push_back(s.hits[j++]);
        } else {
          both.emplace_back(a[i].first, a[i].second + s.hits[j].second);
          ++i;
          ++j;
        }
      }
      a = std::move(both);
    }
    p_.timeline = std::move(merged);
    current_slice_ /= 2;
  }

  // The call sites in a block: (function called, the calling head).
  const std::vector<std::pair<std::size_t, ea_t>>& calls_in(std::size_t b) {
    auto it = calls_by_block_.find(b);
    if (it != calls_by_block_.end()) return it->second;
    std::vector<std::pair<std::size_t, ea_t>> calls;
    const BlockProfile& block = p_.blocks[b];
    const func_t* f = db_.function_containing(block.start);
    const ea_t limit = next_block_start(block.start, f ? f->end_ea : BADADDR);
    for (ea_t head = block.start; head != BADADDR && head < limit;
         head = db_.next_head(head, limit)) {
      for (ea_t to : db_.crefs_from(head)) {
        const auto callee = function_by_start_.find(to);
        if (callee != function_by_start_.end()) calls.emplace_back(callee->second, head);
      }
    }
    return calls_by_block_.emplace(b, std::move(calls)).first->second;
  }

  ea_t next_block_start(ea_t start, ea_t limit) const {
    auto it = block_by_start_.upper_bound(start);
    return it == block_by_start_.end() ? limit : std::min(it->first, limit);
  }

  // A hit at the start of `started` right after a block that calls it is a
  // call; a hit elsewhere in a function that a call on the stack left from
  // (or went to) ends the calls above it.
  void follow_calls(std::size_t started, std::size_t function) {
    if (started != no_function && previous_block_ != npos) {
      for (const auto& [callee, site] : calls_in(previous_block_)) {
        if (callee != started) continue;
        if (frames_.size() < max_call_depth) push_frame(previous_block_, site, callee);
        return;
      }
    }
    if (function == no_function || (!frames_.empty() && frames_.back().callee == function)) return;
    for (std::size_t i = frames_.size(); i-- > 0;) {
      if (frames_[i].callee == function) {
        while (frames_.size() > i + 1) pop_frame(1);
        return;
      }
      if (frames_[i].caller_function == function) {
        while (frames_.size() > i) pop_frame(1);
        return;
      }
    }
  }

  void push_frame(std::size_t caller_block, ea_t site, std::size_t callee) {
    const std::uint64_t key = (std::uint64_t{caller_block} << 32) ^ callee;
    auto [it, fresh] = edge_by_key_.emplace(key, p_.calls.size());
    if (fresh) p_.calls.push_back(CallEdge{caller_block, site, callee});
    ++p_.calls[it->second].count;
    // The hit at the callee's start is the call's first.
    const bool nested = active_[callee]++ != 0;
    frames_.push_back(Frame{it->second, nested, callee, p_.blocks[caller_block].function,
                            p_.hits - 1, last_time_});
  }

  // Ends the call on top of the stack; the last `after` hits came after it.
  void pop_frame(std::uint64_t after) {
    const Frame f = frames_.back();
    frames_.pop_back();
    --active_[f.callee];
    if (f.nested) return;
    CallEdge& edge = p_.calls[f.edge];
    edge.inclusive_hits += p_.hits - after - f.hits_at_push;
    if (last_time_ > f.time_at_push) {
      edge.inclusive_time_us += static_cast<std::uint64_t>(last_time_ - f.time_at_push);
    }
  }

  void set_block_ends() {
    for (std::size_t i = 0; i < p_.blocks.size(); ++i) {
      BlockProfile& b = p_.blocks[i];
      ea_t end = i + 1 < p_.blocks.size() ? p_.blocks[i + 1].start : BADADDR;
      if (b.function != no_function) end = std::min(end, p_.functions[b.function].end);
      if (end == BADADDR || end <= b.start) {
        const ea_t next = db_.next_head(b.start, BADADDR);
        end = next != BADADDR && next > b.start ? next : b.start + 1;
      }
      b.end = end;
    }
  }

  RunProfile& p_;
  const Database& db_;
  std::unordered_map<ea_t, std::size_t> function_by_start_;
  std::vector<std::size_t> started_by_block_;  // the function each block starts, or no_function
  std::map<ea_t, std::size_t> block_by_start_;
  std::unordered_map<std::size_t, std::vector<std::pair<std::size_t, ea_t>>> calls_by_block_;
  std::unordered_map<std::uint64_t, std::size_t> edge_by_key_;
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> active_;  // per function: its frames on the stack
  std::size_t previous_block_ = npos;
  std::size_t pending_ = npos;  // the last hit, while its time is not known
  bool pending_has_time_ = false;
  std::size_t timed_block_ = npos;  // the last hit whose time is known
  std::int64_t last_time_ = 0;
  bool any_clock_ = false;
  std::int64_t current_slice_ = 0;
  std::vector<std::uint64_t> slice_counts_;
  std::vector<std::size_t> touched_;
};

}  // namespace

RunProfile profile_run(const std::string& path) {
  RunFileReader reader(path);
  RunProfile profile;
  profile.program = reader.program();
  const Database db = reader.take_database();
  ProfileBuilder builder(profile, db);
  bool blocks_known = false;
  for (;;) {
    const RunFileReader::Record& r = reader.peek();
    if (!blocks_known && (r.kind != RunFileReader::Record::Kind::clock)) {
      builder.set_blocks(reader.breakpoints());
      blocks_known = true;
    }
    if (r.kind == RunFileReader::Record::Kind::end) break;
    if (r.kind == RunFileReader::Record::Kind::clock) {
      builder.clock(r.clock_us);
    } else if (r.event.kind == DebugEvent::Kind::breakpoint) {
      builder.hit(r.event.address);
    } else if (r.event.kind == DebugEvent::Kind::exited) {
      builder.exited(r.event);
    }
    reader.pop();
  }
  builder.finish();
  return profile;
}

}  // namespace brenk
