#include "scenario/json_document.hpp"

#include <vector>

#include "common/json_quote.hpp"

namespace brenk {

using nlohmann::json;

namespace {

// The start of `text`: at most kExcerptBytes, cut between two UTF-8 characters.
std::string_view head_of(std::string_view text) {
  if (text.size() <= kExcerptBytes) return text;
  std::size_t n = kExcerptBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The offset of the bracket that opens nesting level `level` (1 for the
// outermost array or object), in text that is valid JSON up to there; the
// size of the text when there is none.
std::size_t offset_of_level(std::string_view text, std::size_t level) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth == level) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// The parser's reason without its "[json.exception...] parse error at ...: "
// prefix. The parser quotes the token it stopped at whole; only its start is kept.
std::string library_reason(const json::exception& e, const std::string& token) {
  std::string what = e.what();
  if (auto bracket = what.find("] "); bracket != std::string::npos) what.erase(0, bracket + 2);
  if (what.rfind("parse error", 0) == 0) {
    if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  }
  if (token.size() > kExcerptBytes) {
    if (auto at = what.find(token); at != std::string::npos)
      what.replace(at, token.size(), std::string(head_of(token)) + "...");
  }
  return what;
}

// Builds the document from the parser's events (nlohmann's SAX interface),
// refusing a level of nesting too many before it is built. The parser itself
// keeps its state in the heap, not on the stack.
class DocumentBuilder {
 public:
  DocumentBuilder(std::string_view text, json& root) : text_(text), root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(std::string& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t byte, const std::string& token, const json::exception& e) {
    constexpr int kNumberOverflow = 406;
    // The overflow is found after the number has been read: point at its start.
    if (e.id == kNumberOverflow)
      throw JsonTextError(byte >= token.size() ? byte - token.size() : 0, library_reason(e, token));
    throw JsonTextError(byte == 0 ? 0 : byte - 1, "not valid JSON: " + library_reason(e, token));
  }

 private:
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  json& place(json value) {
    if (open_.empty()) return root_ = std::move(value);
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    return parent[key_] = std::move(value);
  }
  bool open(json::value_t type) {
    if (open_.size() == kMaxJsonNesting)
      throw JsonTextError(offset_of_level(text_, kMaxJsonNesting + 1),
                          "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels");
    open_.push_back(&place(json(type)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  json& root_;
  // The arrays and objects still open, outermost first. An open container is
  // the last element of its parent, which grows only once it is closed.
  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

json read_json_document(std::string_view text) {
  json root;
  DocumentBuilder builder(text, root);
  if (!json::sax_parse(text, &builder)) throw JsonTextError(text.size(), "not valid JSON");
  return root;
}

std::string line_and_column(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string quoted_excerpt(std::string_view text) {
  std::string_view head = head_of(text);
  return json_quote(head) + (head.size() < text.size() ? "..." : "");
}

std::string value_excerpt(const json& value) {
  if (value.is_string()) return quoted_excerpt(value.get_ref<const std::string&>());
  if (value.is_array()) return value.empty() ? "[]" : "[...]";
  if (value.is_object()) return value.empty() ? "{}" : "{...}";
  return value.dump();  // a number, true, false or null: short
}

std::string pointer_step(std::string_view key) {
  std::string_view head = head_of(key);
  const std::string escaped = json_quote(head);
  std::string step;
  for (char c : std::string_view(escaped).substr(1, escaped.size() - 2)) {
    if (c == '~')
      step += "~0";
    else if (c == '/')
      step += "~1";
    else
      step += c;
  }
  return head.size() < key.size() ? step + "..." : step;
}

}  // namespace brenk
