// The argument text of a program start, as the user typed it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brenk {

// Splits `text` into arguments at runs of blanks (space, tab, newline). A
// double-quoted part keeps its blanks and loses its quotes; `""` is an empty
// argument; an unclosed quote runs to the end of the text. No other escapes.
std::vector<std::string> split_arguments(std::string_view text);

}  // namespace brenk
