/*
 * A single pass gathers each argument in `current`, while `in_word` tells an empty quoted argument
 * from none at all.
 */
#include "ptrace/argument_text.hpp"

namespace brenk {

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_word = false;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (in_word) arguments.push_back(std::move(current));
      // The move leaves `current` valid but unspecified, so it is emptied before the next word.
      current.clear();
      in_word = false;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (in_word) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace brenk
