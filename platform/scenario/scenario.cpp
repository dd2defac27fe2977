/*
 * Turns scenario text into a Scenario, or into an InputError of one line. load_scenario reads the
 * bytes, parse_scenario has them made into a JSON tree, and parse_document walks that tree,
 * handing sections to their own parsers, some of which write straight into the scenario's
 * database. The parsers carry the JSON pointer of the value they look at and stop at the first
 * problem by throwing ScenarioProblem; parse_scenario catches it and puts the file's path in
 * front. parse_utc_clock differs: it reports bad text by nullopt, and its caller words the error.
 */
#include "scenario/scenario.hpp"

#include <cctype>
#include <climits>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "common/hex.hpp"
#include "common/input_error.hpp"
#include "scenario/json_document.hpp"

namespace brenk {

using nlohmann::json;

namespace {

// A problem at a place in the file.
struct ScenarioProblem : std::runtime_error {
  ScenarioProblem(std::string where_, const std::string& what)
      : std::runtime_error(what), where(std::move(where_)) {}
  std::string where;
};

// An empty pointer means the whole document and is shown as "/". Being noreturn, it can end a
// function that must return a value.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ScenarioProblem(where.empty() ? "/" : where, what);
}

// Refuses an unknown key instead of ignoring it, and refuses anything that is not an object, so
// callers can look up keys right after it. A key "a/b" in the fourth head is reported at
// /heads/3/a~1b.
void check_keys(const json& object, const std::string& where,
                std::initializer_list<const char*> allowed) {
  if (!object.is_object()) fail(where, "expected an object");
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* k : allowed) known = known || key == k;
    if (!known) fail(where + "/" + pointer_step(key), "unknown key " + quoted_excerpt(key));
  }
}

ea_t parse_address(const json& value, const std::string& where) {
  // A negative number or one with a fraction is not stored as unsigned, so it falls through to the
  // error.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFull)
    return static_cast<ea_t>(value.get<std::uint64_t>());
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = is_hex ? text.substr(2) : text;
    // The length limit keeps std::stoull from overflowing and throwing: ten decimal digits are at
    // most 9999999999, well inside 64 bits. Eight hex digits always fit an address, but
    // "4294967296" has ten digits and is refused only by the range test below.
    bool ok = !digits.empty() && digits.size() <= (is_hex ? 8u : 10u);
    for (char c : digits)
      ok = ok && (is_hex ? std::isxdigit(static_cast<unsigned char>(c))
                         : std::isdigit(static_cast<unsigned char>(c)));
    if (ok) {
      std::uint64_t v = std::stoull(digits, nullptr, is_hex ? 16 : 10);
      if (v <= 0xFFFFFFFFull) return static_cast<ea_t>(v);
    }
  }
  fail(where,
       "bad address " + value_excerpt(value) + " (expected \"0x...\" or a number below 2^32)");
}

std::uint32_t parse_uint32(const json& value, const std::string& where, const char* what) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFull)
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_string()) return parse_address(value, where);
  fail(where, std::string("bad ") + what + " " + value_excerpt(value));
}

bool parse_bool(const json& value, const std::string& where) {
  if (!value.is_boolean()) fail(where, "expected true or false, got " + value_excerpt(value));
  return value.get<bool>();
}

std::string parse_string(const json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "expected a string, got " + value_excerpt(value));
  return value.get<std::string>();
}

// An integer value that fits an int.
std::optional<int> as_int(const json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT_MAX)
    return static_cast<int>(value.get<std::uint64_t>());
  // Non-negative integers from JSON text are stored as unsigned, negative ones as signed, and
  // is_number_integer is true for both. Without the exclusion, 18446744073709551615 would be read
  // as the signed value -1 and pass.
  if (value.is_number_integer() && !value.is_number_unsigned() &&
      value.get<std::int64_t>() >= INT_MIN && value.get<std::int64_t>() <= INT_MAX)
    return static_cast<int>(value.get<std::int64_t>());
  return std::nullopt;
}

const json& require(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) fail(where, std::string("missing key \"") + key + "\"");
  return *it;
}

std::vector<ea_t> parse_address_list(const json& value, const std::string& where) {
  if (!value.is_array()) fail(where, "expected an array of addresses");
  std::vector<ea_t> out;
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(parse_address(value[i], where + "/" + std::to_string(i)));
  return out;
}

void parse_heads(const json& heads, Database& db) {
  if (!heads.is_array()) fail("/heads", "expected an array");
  for (std::size_t i = 0; i < heads.size(); ++i) {
    std::string where = "/heads/" + std::to_string(i);
    const json& h = heads[i];
    check_keys(h, where, {"ea", "size", "code", "flags"});
    ea_t ea = parse_address(require(h, "ea", where), where + "/ea");
    // operator[] on a const json needs the key to exist, hence the contains test before each
    // optional key.
    std::uint32_t size = h.contains("size") ? parse_uint32(h["size"], where + "/size", "size") : 1;
    bool code = h.contains("code") ? parse_bool(h["code"], where + "/code") : true;
    std::optional<flags_t> flags;
    if (h.contains("flags")) flags = parse_uint32(h["flags"], where + "/flags", "flags");
    try {
      db.add_head(ea, size, code, flags);
    } catch (const std::invalid_argument& e) {
      fail(where, e.what());
    }
  }
}

// A missing name and null both mean no name, while "" is kept as an empty name.
std::optional<std::string> parse_name(const json& object, const std::string& where) {
  auto it = object.find("name");
  if (it == object.end() || it->is_null()) return std::nullopt;
  return parse_string(*it, where + "/name");
}

void parse_functions(const json& functions, Database& db) {
  if (!functions.is_array()) fail("/functions", "expected an array");
  for (std::size_t i = 0; i < functions.size(); ++i) {
    std::string where = "/functions/" + std::to_string(i);
    const json& f = functions[i];
    check_keys(f, where, {"start", "end", "name"});
    ea_t start = parse_address(require(f, "start", where), where + "/start");
    ea_t end = parse_address(require(f, "end", where), where + "/end");
    // Only the database's refusals are caught: a ScenarioProblem from parse_name is not an
    // invalid_argument, so it passes through and keeps its more exact position, such as
    // /functions/2/name.
    try {
      db.add_function(start, end, parse_name(f, where));
    } catch (const std::invalid_argument& e) {
      fail(where, e.what());
    }
  }
}

void parse_crefs(const json& crefs, Database& db) {
  if (!crefs.is_array()) fail("/crefs", "expected an array of [from, to] pairs");
  for (std::size_t i = 0; i < crefs.size(); ++i) {
    std::string where = "/crefs/" + std::to_string(i);
    const json& pair = crefs[i];
    if (!pair.is_array() || pair.size() != 2) fail(where, "expected a [from, to] pair");
    db.add_cref(parse_address(pair[0], where + "/0"), parse_address(pair[1], where + "/1"));
  }
}

ProcessState parse_process(const json& value) {
  std::string text = parse_string(value, "/process");
  if (text == "none") return ProcessState::none;
  if (text == "running") return ProcessState::running;
  if (text == "suspended") return ProcessState::suspended;
  fail("/process", "expected \"none\", \"running\" or \"suspended\", got " + quoted_excerpt(text));
}

ScriptStep parse_step(const json& s, const std::string& where) {
  // Tested here because check_keys has to wait: the allowed keys depend on "do", which must be
  // read first.
  if (!s.is_object()) fail(where, "expected a step object");
  std::string action = parse_string(require(s, "do", where), where + "/do");
  ScriptStep step{};
  step.where = where;
  step.label = action;
  using K = ScriptStep::Kind;
  // Reads an address and also adds it to the label, so that {"do": "exec", "ea": 4096} is named
  // "exec 0x1000" in errors. The label must already hold the action. The end of a function is
  // parsed without this helper and stays out of the label.
  auto address = [&](const char* key) {
    ea_t ea = parse_address(require(s, key, where), where + "/" + key);
    step.label += " " + hex(ea);
    return ea;
  };
  if (action == "hotkey" || action == "start" || action == "pause" || action == "resume" ||
      action == "detach") {
    check_keys(s, where, {"do"});
    step.kind = action == "hotkey"   ? K::hotkey
                : action == "start"  ? K::start
                : action == "pause"  ? K::pause
                : action == "resume" ? K::resume
                                     : K::detach;
  } else if (action == "exec") {
    check_keys(s, where, {"do", "ea", "clock"});
    step.kind = K::exec;
    step.ea = address("ea");
    if (s.contains("clock")) {
      step.clock = parse_utc_clock(parse_string(s["clock"], where + "/clock"));
      if (!step.clock)
        fail(where + "/clock", "bad clock " + value_excerpt(s["clock"]) +
                                   " (expected UTC like \"2026-12-15T10:15:02.005Z\")");
    }
  } else if (action == "add_bpt" || action == "del_bpt") {
    check_keys(s, where, {"do", "ea"});
    step.kind = action == "add_bpt" ? K::add_bpt : K::del_bpt;
    step.ea = address("ea");
  } else if (action == "add_function") {
    check_keys(s, where, {"do", "start", "end", "name"});
    step.kind = K::add_function;
    step.ea = address("start");
    step.end = parse_address(require(s, "end", where), where + "/end");
    step.name = parse_name(s, where);
  } else if (action == "del_function") {
    check_keys(s, where, {"do", "start"});
    step.kind = K::del_function;
    step.ea = address("start");
  } else if (action == "exit") {
    check_keys(s, where, {"do", "code"});
    step.kind = K::exit;
    if (s.contains("code")) {
      std::optional<int> code = as_int(s["code"]);
      if (!code)
        fail(where + "/code", "expected an integer exit code, got " + value_excerpt(s["code"]));
      step.code = *code;
    }
  } else {
    fail(where + "/do", "unknown step " + quoted_excerpt(action));
  }
  return step;
}

// Sections are read in the order below, whatever their order in the file, and a missing one leaves
// the default from Scenario.
Scenario parse_document(const json& doc) {
  check_keys(doc, "",
             {"root_filename", "input_file_path", "heads", "functions", "crefs", "debugger",
              "process", "breakpoints", "refuse_breakpoints", "script"});
  Scenario sc;
  if (doc.contains("root_filename"))
    sc.db.root_filename = parse_string(doc["root_filename"], "/root_filename");
  if (doc.contains("input_file_path"))
    sc.db.input_file_path = parse_string(doc["input_file_path"], "/input_file_path");
  if (doc.contains("heads")) parse_heads(doc["heads"], sc.db);
  if (doc.contains("functions")) parse_functions(doc["functions"], sc.db);
  if (doc.contains("crefs")) parse_crefs(doc["crefs"], sc.db);
  if (doc.contains("debugger")) sc.debugger = parse_bool(doc["debugger"], "/debugger");
  if (doc.contains("process")) sc.process = parse_process(doc["process"]);
  // Needs both values, so it comes after them; a file that gives only "process" passes, as the
  // debugger defaults to true.
  if (!sc.debugger && sc.process != ProcessState::none)
    fail("/process", "a process needs a debugger, but \"debugger\" is false");
  if (doc.contains("breakpoints"))
    sc.breakpoints = parse_address_list(doc["breakpoints"], "/breakpoints");
  if (doc.contains("refuse_breakpoints"))
    sc.refuse_breakpoints = parse_address_list(doc["refuse_breakpoints"], "/refuse_breakpoints");
  if (doc.contains("script")) {
    const json& script = doc["script"];
    if (!script.is_array()) fail("/script", "expected an array of steps");
    for (std::size_t i = 0; i < script.size(); ++i)
      sc.script.push_back(parse_step(script[i], "/script/" + std::to_string(i)));
  }
  return sc;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts a leap day at the end of the year: January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, which gives era -1 and
  // year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from 1 March, counted from 0. For 1970-01-01 the year is 1969, so era is 4,
  // yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, and the result is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<host_timeb> parse_utc_clock(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS[.f{1,3}]Z
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<unsigned> {
    // Text that is too short gives nullopt, so the fixed positions below can be asked for without
    // checking the length first.
    if (pos + n > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
  };
  auto at = [&](std::size_t pos, char c) { return pos < text.size() && text[pos] == c; };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !at(4, '-') || !at(7, '-') ||
      !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':'))
    return std::nullopt;
  std::size_t pos = 19;
  unsigned millis = 0;
  if (at(pos, '.')) {
    std::size_t n = 0;
    while (pos + 1 + n < text.size() && std::isdigit(static_cast<unsigned char>(text[pos + 1 + n])))
      ++n;
    if (n < 1 || n > 3) return std::nullopt;
    millis = *digits(pos + 1, n);
    // Scales to milliseconds by the number of digits: ".5" becomes 500, ".05" becomes 50 and
    // ".005" stays 5.
    for (std::size_t k = n; k < 3; ++k) millis *= 10;
    pos += 1 + n;
  }
  if (!(at(pos, 'Z') || at(pos, 'z')) || pos + 1 != text.size()) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. A second of 60 passes and counts as second 0 of
  // the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  host_timeb t{};
  // The 64-bit day count keeps the product with 86400 in 64 bits. 1970-01-02T00:01:00Z gives 86400
  // + 60 = 86460.
  t.time = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  t.millitm = static_cast<std::uint16_t>(millis);
  return t;
}

Scenario parse_scenario(std::string_view text, const std::string& path) {
  json doc;
  // Errors of the text come with a byte offset, shown as line and column; the finished tree is
  // searched by key and index, so later errors are shown as JSON pointers.
  try {
    doc = read_json_document(text);
  } catch (const JsonTextError& e) {
    throw InputError(path + ": " + line_and_column(text, e.byte) + ": " + e.what());
  }
  try {
    Scenario sc = parse_document(doc);
    sc.path = path;
    return sc;
  } catch (const ScenarioProblem& p) {
    throw InputError(path + ": " + p.where + ": " + p.what());
  }
}

Scenario load_scenario(const std::string& path) {
  // Binary mode keeps the bytes as they are, so columns match the file. An empty file gives empty
  // text, which is refused as JSON.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot open the scenario file");
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse_scenario(buffer.str(), path);
}

}  // namespace brenk
