#include "export/callgrind_export.hpp"

#include <cstdio>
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

}  // namespace

void write_callgrind(const RunProfile& p, const SourceLines& lines, std::ostream& out) {
  out << "# callgrind format\nversion: 1\ncreator: brenk-export\n";
  out << "cmd: " << one_line(p.program.path);
  for (const std::string& a : p.program.args) out << ' ' << one_line(a);
  // Hits: block entries; Time: microseconds.
  out << "\npositions: instr line\nevents: Hits Time\n";
  std::uint64_t time = 0;
  for (const BlockProfile& b : p.blocks) time += b.time_us;
  out << "summary: " << p.hits << ' ' << time << "\n\nob=" << one_line(p.program.path) << '\n';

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
    if (!any) continue;
    const bool outside = f == p.functions.size();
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
  }
}

}  // namespace brenk
