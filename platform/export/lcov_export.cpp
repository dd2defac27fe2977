#include "export/lcov_export.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace brenk {

namespace {

struct FileRecord {
  std::map<int, std::uint64_t> lines;  // line -> the most hits of a block that holds it
  // (line, name, hits) of the functions that start in this file.
  std::vector<std::tuple<int, std::string, std::uint64_t>> functions;
};

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == ',') c = ' ';
  }
  return text;
}

}  // namespace

void write_lcov(const RunProfile& p, const SourceLines& lines, std::ostream& out) {
  std::map<std::string, FileRecord> files;
  // Each line of a block gets the block's hits; a line in several blocks,
  // the most of them (it ran that often at least).
  for (const BlockProfile& b : p.blocks) {
    for (const auto& [file, line] : lines.lines_in(b.start, b.end)) {
      if (line <= 0) continue;
      std::uint64_t& hits = files[file].lines[line];
      hits = std::max(hits, b.hits);
    }
  }
  for (const FunctionProfile& f : p.functions) {
    const auto place = lines.at(f.start);
    if (!place || place->line <= 0) continue;
    files[place->file].functions.emplace_back(place->line, one_line(f.name), f.hits);
  }
  out << "TN:\n";
  for (const auto& [file, record] : files) {
    out << "SF:" << file << '\n';
    // Names are unique within a file (two static functions may share one).
    std::set<std::string> seen;
    std::size_t functions_hit = 0;
    std::vector<std::pair<std::string, std::uint64_t>> named;
    for (const auto& [line, name, hits] : record.functions) {
      std::string unique = name;
      for (int n = 2; !seen.insert(unique).second; ++n) unique = name + "#" + std::to_string(n);
      out << "FN:" << line << ',' << unique << '\n';
      named.emplace_back(unique, hits);
    }
    for (const auto& [name, hits] : named) {
      out << "FNDA:" << hits << ',' << name << '\n';
      if (hits) ++functions_hit;
    }
    out << "FNF:" << named.size() << "\nFNH:" << functions_hit << '\n';
    std::size_t lines_hit = 0;
    for (const auto& [line, hits] : record.lines) {
      out << "DA:" << line << ',' << hits << '\n';
      if (hits) ++lines_hit;
    }
    out << "LF:" << record.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
  }
}

}  // namespace brenk
