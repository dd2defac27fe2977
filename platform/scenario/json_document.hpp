// JSON text read for one-line error messages: the nesting is bounded, every
// error of the text carries its byte offset, and values, keys and tokens are
// quoted only in short excerpts, whatever their size or depth.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenk {

// The deepest nesting of arrays and objects read_json_document accepts.
inline constexpr std::size_t kMaxJsonNesting = 64;

// How many bytes of a value, key or token an excerpt quotes.
inline constexpr std::size_t kExcerptBytes = 40;

// A problem with the text itself: not JSON, a number too large for a double,
// or nesting deeper than kMaxJsonNesting. what() is the problem alone, short
// and on one line; `byte` is where it lies.
class JsonTextError : public std::runtime_error {
 public:
  JsonTextError(std::size_t byte_, const std::string& what)
      : std::runtime_error(what), byte(byte_) {}
  std::size_t byte;
};

// Reads `text`, which must hold one JSON value and nothing else. Duplicate
// keys keep the last value. Throws JsonTextError; deep nesting is refused
// before it is built, so no text can exhaust the stack.
nlohmann::json read_json_document(std::string_view text);

// "line L, column C" (both from 1, the column in bytes) of a byte offset.
std::string line_and_column(std::string_view text, std::size_t byte);

// `text` quoted as a JSON string on one line, cut to kExcerptBytes (between
// two UTF-8 characters) with "..." after the closing quote when longer.
std::string quoted_excerpt(std::string_view text);

// A value for an error line: a string as quoted_excerpt, a number, true,
// false or null as written, an array as [...] and an object as {...} ([] and
// {} when empty). Never walks into a container.
std::string value_excerpt(const nlohmann::json& value);

// A key as a step of a JSON pointer ("~" as "~0", "/" as "~1"), escaped onto
// one line and cut as quoted_excerpt cuts.
std::string pointer_step(std::string_view key);

}  // namespace brenk
