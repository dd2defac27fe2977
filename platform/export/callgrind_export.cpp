#include "export/callgrind_export.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace brenk {

namespace {

std::string hex(ea_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", address);
  return text;
}

// A name or a file on one line of the format: no line breaks.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

struct Place {
  std::string file;
  int line = 0;
};

Place place_of(const SourceLines& lines, ea_t address) {
  if (!lines.empty()) {
    if (auto p = lines.at(address)) return Place{p->file, p->line};
  }
  return Place{"???", 0};
}

// A source line of a function and how often it ran: the most hits of the
// function's blocks that hold it, at the first of those blocks.
struct LineExecutions {
  std::string file;
  int line = 0;
  ea_t address = 0;
  std::uint64_t count = 0;
};

// By function, the lines of its blocks that ran, in file and line order.
std::vector<std::vector<LineExecutions>> line_executions(const RunProfile& p,
                                                         const SourceLines& lines) {
  std::vector<std::map<std::pair<std::string, int>, LineExecutions>> by_line(p.functions.size());
  if (!lines.empty()) {
    for (const BlockProfile& b : p.blocks) {
      if (b.function == no_function || b.hits == 0) continue;
      for (const auto& [file, line] : lines.lines_in(b.start, b.end)) {
        if (line <= 0) continue;
        LineExecutions& e = by_line[b.function][{file, line}];
        if (e.count == 0) e = LineExecutions{file, line, b.start, 0};
        e.count = std::max(e.count, b.hits);
      }
    }
  }
  std::vector<std::vector<LineExecutions>> out(p.functions.size());
  for (std::size_t f = 0; f < by_line.size(); ++f)
    for (auto& [key, e] : by_line[f]) out[f].push_back(std::move(e));
  return out;
}

}  // namespace

void write_callgrind(const RunProfile& p, const SourceLines& lines, std::ostream& out) {
  out << "# callgrind format\nversion: 1\ncreator: brenk-export\n";
  out << "cmd: " << one_line(p.program.path);
  for (const std::string& a : p.program.args) out << ' ' << one_line(a);
  // Hits: block entries, at the block's first line. Time: microseconds.
  // Exec: line executions, as gcov counts them: each source line of a
  // function gets the most hits of its blocks that hold the line.
  out << "\npositions: instr line\nevents: Hits Time Exec\n";
  std::uint64_t time = 0;
  for (const BlockProfile& b : p.blocks) time += b.time_us;
  const std::vector<std::vector<LineExecutions>> executions = line_executions(p, lines);
  std::uint64_t exec = 0;
  for (const auto& function : executions)
    for (const LineExecutions& e : function) exec += e.count;
  out << "summary: " << p.hits << ' ' << time << ' ' << exec << "\n\nob="
      << one_line(p.program.path) << '\n';

  // The calls out of each block, by block.
  std::vector<std::vector<const CallEdge*>> calls_of(p.blocks.size());
  for (const CallEdge& c : p.calls) calls_of[c.caller_block].push_back(&c);

  // Functions in order, then the blocks outside every function under one name.
  std::vector<std::vector<std::size_t>> blocks_of(p.functions.size() + 1);
  for (std::size_t i = 0; i < p.blocks.size(); ++i) {
    const std::size_t f = p.blocks[i].function;
    blocks_of[f == no_function ? p.functions.size() : f].push_back(i);
  }
  for (std::size_t f = 0; f <= p.functions.size(); ++f) {
    const std::vector<std::size_t>& blocks = blocks_of[f];
    bool any = false;
    for (std::size_t i : blocks) any = any || p.blocks[i].hits != 0 || !calls_of[i].empty();
    const bool outside = f == p.functions.size();
    if (!any && (outside || executions[f].empty())) continue;
    const Place home = outside ? Place{"???", 0} : place_of(lines, p.functions[f].start);
    out << "\nfl=" << one_line(home.file) << "\nfn="
        << (outside ? std::string("(outside every function)") : one_line(p.functions[f].name))
        << '\n';
    std::string current_file = home.file;
    for (std::size_t i : blocks) {
      const BlockProfile& b = p.blocks[i];
      if (b.hits == 0 && calls_of[i].empty()) continue;
      const Place at = place_of(lines, b.start);
      if (at.file != current_file) {
        out << (at.file == home.file ? "fe=" : "fi=") << one_line(at.file) << '\n';
        current_file = at.file;
      }
      out << hex(b.start) << ' ' << at.line << ' ' << b.hits << ' ' << b.time_us << '\n';
      for (const CallEdge* c : calls_of[i]) {
        const FunctionProfile& callee = p.functions[c->callee];
        const Place target = place_of(lines, callee.start);
        const Place site = place_of(lines, c->call_site);
        out << "cfi=" << one_line(target.file) << "\ncfn=" << one_line(callee.name) << "\ncalls="
            << c->count << ' ' << hex(callee.start) << ' ' << target.line << '\n'
            << hex(c->call_site) << ' ' << site.line << ' ' << c->inclusive_hits << ' '
            << c->inclusive_time_us << '\n';
      }
    }
    if (outside) continue;
    for (const LineExecutions& e : executions[f]) {
      if (e.file != current_file) {
        out << (e.file == home.file ? "fe=" : "fi=") << one_line(e.file) << '\n';
        current_file = e.file;
      }
      out << hex(e.address) << ' ' << e.line << " 0 0 " << e.count << '\n';
    }
  }
}

}  // namespace brenk
