#include "export/chrome_trace_export.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace brenk {

namespace {

using nlohmann::json;

// The functions with the most block hits get a series of their own in the
// hits counter; the rest share one.
constexpr std::size_t series_limit = 20;
constexpr const char* rest_series = "other";
constexpr int trace_pid = 1;
constexpr int trace_tid = 1;

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "program" : name;
}

// The counter's series: a name for each, and each function's series.
struct CounterSeries {
  std::vector<std::string> names;
  std::vector<std::size_t> of_function;  // index in names, by function index
};

CounterSeries counter_series(const RunProfile& profile) {
  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < profile.functions.size(); ++i) {
    if (profile.functions[i].block_hits > 0) ranked.push_back(i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    return profile.functions[a].block_hits > profile.functions[b].block_hits;
  });
  const std::size_t own = std::min(ranked.size(), series_limit);

  CounterSeries series;
  std::set<std::string> taken{rest_series};
  const std::size_t rest = own;
  series.of_function.assign(profile.functions.size(), rest);
  for (std::size_t r = 0; r < own; ++r) {
    const FunctionProfile& f = profile.functions[ranked[r]];
    std::string name = f.name;
    if (!taken.insert(name).second) {  // two functions of one name: the address tells them apart
      char address[16];
      std::snprintf(address, sizeof address, " %#x", static_cast<unsigned>(f.start));
      name += address;
      taken.insert(name);
    }
    series.of_function[ranked[r]] = series.names.size();
    series.names.push_back(std::move(name));
  }
  series.names.push_back(rest_series);
  return series;
}

json counter_event(std::int64_t ts, json args) {
  return {{"name", "hits"},   {"ph", "C"},        {"ts", ts},
          {"pid", trace_pid}, {"tid", trace_tid}, {"args", std::move(args)}};
}

// One counter sample per slice. A series keeps its value until the next
// sample names it, so a series that drops out is set back to 0, and so is
// every series at the end of a slice the timeline does not follow at once.
void add_counter_events(const RunProfile& profile, json& events) {
  const CounterSeries series = counter_series(profile);
  std::vector<std::uint64_t> shown(series.names.size(), 0);
  std::vector<std::uint64_t> values(series.names.size(), 0);

  const auto zero_all = [&](std::int64_t ts) {
    json args = json::object();
    for (std::size_t s = 0; s < shown.size(); ++s) {
      if (shown[s] > 0) args[series.names[s]] = 0;
      shown[s] = 0;
    }
    if (!args.empty()) events.push_back(counter_event(ts, std::move(args)));
  };

  for (std::size_t i = 0; i < profile.timeline.size(); ++i) {
    const TimeSlice& slice = profile.timeline[i];
    std::fill(values.begin(), values.end(), 0);
    for (const auto& [function, hits] : slice.hits) {
      const std::size_t s =
          function < series.of_function.size() ? series.of_function[function] : values.size() - 1;
      values[s] += hits;
    }
    json args = json::object();
    for (std::size_t s = 0; s < values.size(); ++s) {
      if (values[s] > 0 || shown[s] > 0) args[series.names[s]] = values[s];
    }
    shown = values;
    const std::int64_t ts = slice.start_us - profile.first_us;
    if (!args.empty()) events.push_back(counter_event(ts, std::move(args)));

    if (profile.slice_us <= 0) continue;
    const std::int64_t slice_end = slice.start_us + profile.slice_us;
    if (i + 1 == profile.timeline.size() || profile.timeline[i + 1].start_us != slice_end) {
      zero_all(slice_end - profile.first_us);
    }
  }
}

}  // namespace

void write_chrome_trace(const RunProfile& profile, std::ostream& out) {
  json events = json::array();
  events.push_back({{"name", "process_name"},
                    {"ph", "M"},
                    {"pid", trace_pid},
                    {"args", {{"name", base_name(profile.program.path)}}}});
  events.push_back({{"name", "thread_name"},
                    {"ph", "M"},
                    {"pid", trace_pid},
                    {"tid", trace_tid},
                    {"args", {{"name", "run"}}}});

  json run_args = {{"hits", profile.hits}, {"ended", profile.ended}};
  if (profile.ended) {
    run_args["exit_code"] = profile.exit_code;
    run_args["signal"] = profile.signal;
  }
  events.push_back({{"name", "run"},
                    {"ph", "X"},
                    {"ts", 0},
                    {"dur", profile.last_us - profile.first_us},
                    {"pid", trace_pid},
                    {"tid", trace_tid},
                    {"args", std::move(run_args)}});

  add_counter_events(profile, events);

  const json trace = {{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
  // Names are the database's bytes: anything that is not UTF-8 is replaced.
  out << trace.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

}  // namespace brenk
