/*
 * Streams a profile as one JSON object in a fixed order: program, totals, functions, blocks,
 * calls. Blocks and calls refer to functions by index in the profile; the indexes are turned into
 * names here, so a script needs none of them. Where the line table has no place for an address,
 * the place's keys are left out.
 */
#include "export/json_export.hpp"

#include <string>

#include "common/json_quote.hpp"

namespace brenk {

namespace {

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more cannot give a negative index: 0xa7 splits into 10 and
  // 7, "a7".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ,"file":...,"line":... where the line table knows the address.
void put_place(const SourceLines& lines, ea_t address, std::ostream& out) {
  if (lines.empty()) return;
  if (auto place = lines.at(address)) {
    out << ",\"file\":" << json_quote(place->file) << ",\"line\":" << place->line;
    if (!place->function.empty()) out << ",\"source_function\":" << json_quote(place->function);
  }
}

}  // namespace

void write_json(const RunProfile& p, const SourceLines& lines, std::ostream& out) {
  out << "{\"program\":{\"path\":" << json_quote(p.program.path) << ",\"args\":[";
  for (std::size_t i = 0; i < p.program.args.size(); ++i)
    out << (i ? "," : "") << json_quote(p.program.args[i]);
  out << "],\"build_id\":" << json_quote(hex_of(p.program.build_id));
  if (p.program.attached_pid) out << ",\"attached_pid\":" << p.program.attached_pid;
  // Without a recorded end both values are just defaults, so a script tells such a run by the
  // missing keys.
  if (p.ended) out << ",\"exit_code\":" << p.exit_code << ",\"signal\":" << p.signal;
  out << "},\"hits\":" << p.hits << ",\"time_us\":" << (p.last_us - p.first_us)
      << ",\"functions\":[";
  for (std::size_t i = 0; i < p.functions.size(); ++i) {
    const FunctionProfile& f = p.functions[i];
    out << (i ? ",\n" : "\n") << "{\"address\":" << f.start << ",\"end\":" << f.end
        << ",\"name\":" << json_quote(f.name);
    put_place(lines, f.start, out);
    out << ",\"hits\":" << f.hits << ",\"block_hits\":" << f.block_hits
        << ",\"time_us\":" << f.time_us << "}";
  }
  out << "],\"blocks\":[";
  for (std::size_t i = 0; i < p.blocks.size(); ++i) {
    const BlockProfile& b = p.blocks[i];
    out << (i ? ",\n" : "\n") << "{\"address\":" << b.start << ",\"end\":" << b.end;
    // no_function is not a valid index, so it is tested before the lookup.
    if (b.function != no_function) out << ",\"function\":" << json_quote(p.functions[b.function].name);
    put_place(lines, b.start, out);
    out << ",\"hits\":" << b.hits << ",\"time_us\":" << b.time_us << "}";
  }
  out << "],\"calls\":[";
  for (std::size_t i = 0; i < p.calls.size(); ++i) {
    const CallEdge& c = p.calls[i];
    // Unlike a block's "function", "from" is always written, empty when the calling block lies in
    // no function.
    out << (i ? ",\n" : "\n") << "{\"site\":" << c.call_site
        << ",\"from\":" << json_quote(p.blocks[c.caller_block].function != no_function
                                          ? p.functions[p.blocks[c.caller_block].function].name
                                          : "")
        << ",\"to\":" << json_quote(p.functions[c.callee].name) << ",\"count\":" << c.count
        << ",\"inclusive_hits\":" << c.inclusive_hits
        << ",\"inclusive_time_us\":" << c.inclusive_time_us << "}";
  }
  out << "]}\n";
}

}  // namespace brenk
