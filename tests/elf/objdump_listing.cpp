/*
 * Runs objdump through a pipe and parses its output line by line. A label line sets the current
 * label, and each instruction line after it is recorded under that label; other lines are ignored.
 */
#include "objdump_listing.hpp"

#include <cstdio>
#include <memory>
#include <regex>

namespace brenk::test {

std::vector<ListedInstruction> objdump_listing(const std::string& path,
                                               const std::string& section) {
  const std::string command = "objdump -d -z --no-show-raw-insn " +
                              (section.empty() ? "" : "-j " + section + " ") + "'" + path + "'";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return {};
  std::vector<ListedInstruction> out;
  const std::regex label("^([0-9a-f]+) <(.*)>:$"), insn("^ *([0-9a-f]+):\t(.*)$");
  // BADADDR means no label has been seen yet; instruction lines are skipped until one is.
  ea_t label_ea = BADADDR;
  std::string label_name;
  char line[4096];
  std::cmatch m;
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string_view text(line);
    // The patterns must match the whole line, and a dot does not match a newline.
    if (text.ends_with('\n')) text.remove_suffix(1);
    const char* b = text.data();
    const char* e = b + text.size();
    if (std::regex_match(b, e, m, label)) {
      label_ea = static_cast<ea_t>(std::stoul(m[1], nullptr, 16));
      label_name = m[2];
    } else if (label_ea != BADADDR && std::regex_match(b, e, m, insn)) {
      out.push_back({label_ea, label_name, static_cast<ea_t>(std::stoul(m[1], nullptr, 16)), m[2]});
    }
  }
  return out;
}

}  // namespace brenk::test
