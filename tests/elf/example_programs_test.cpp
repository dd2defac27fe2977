// The example programs, built with the project, loaded for real: their
// functions, names, and code heads that must be the instructions a
// disassembler of record (objdump) finds, stripped or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "elf/elf_database.hpp"
#include "objdump_listing.hpp"

namespace brenk {
namespace {

struct Item {
  ea_t ea;
  flags_t flags;
  bool operator==(const Item&) const = default;
};

std::vector<Item> all_heads(const Database& db) {
  std::vector<Item> out;
  for (ea_t ea = db.next_head(0, BADADDR); ea != BADADDR; ea = db.next_head(ea, BADADDR))
    out.push_back({ea, db.flags(ea)});
  if (db.flags(0) != 0) out.insert(out.begin(), {0, db.flags(0)});
  return out;
}

std::vector<func_t> all_functions(const Database& db) {
  std::vector<func_t> out;
  for (std::size_t i = 0; i < db.function_count(); ++i) out.push_back(*db.function_at(i));
  return out;
}

bool is_code(const Database& db, ea_t ea) { return (db.flags(ea) & MS_CLS) == FF_CODE; }

std::vector<std::string> function_names(const Database& db) {
  std::vector<std::string> out;
  for (const func_t& f : all_functions(db)) out.push_back(*db.function_name(f.start_ea));
  return out;
}

bool has_name(const Database& db, const std::string& name) {
  auto names = function_names(db);
  return std::find(names.begin(), names.end(), name) != names.end();
}

class ExamplePrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    c_ = new ElfProgram(load_elf_program(BRENK_EXAMPLE_C));
    c_stripped_ = new ElfProgram(load_elf_program(BRENK_EXAMPLE_C_STRIPPED));
    cpp_ = new ElfProgram(load_elf_program(BRENK_EXAMPLE_CPP));
    cpp_stripped_ = new ElfProgram(load_elf_program(BRENK_EXAMPLE_CPP_STRIPPED));
  }
  static void TearDownTestSuite() {
    delete c_;
    delete c_stripped_;
    delete cpp_;
    delete cpp_stripped_;
  }
  static ElfProgram* c_;
  static ElfProgram* c_stripped_;
  static ElfProgram* cpp_;
  static ElfProgram* cpp_stripped_;
};
ElfProgram* ExamplePrograms::c_;
ElfProgram* ExamplePrograms::c_stripped_;
ElfProgram* ExamplePrograms::cpp_;
ElfProgram* ExamplePrograms::cpp_stripped_;

TEST_F(ExamplePrograms, FileNamesAndEntry) {
  const Database& db = c_->db;
  EXPECT_EQ(db.root_filename, "brenk-example-c");
  EXPECT_EQ(db.input_file_path, std::filesystem::absolute(BRENK_EXAMPLE_C).lexically_normal());
  EXPECT_EQ(c_->bits, 64);
  ASSERT_NE(db.function_name(c_->entry), nullptr);
  EXPECT_EQ(*db.function_name(c_->entry), "_start");
  EXPECT_EQ(*c_stripped_->db.function_name(c_->entry), "_start");
}

TEST_F(ExamplePrograms, NamesFromSymbolsPltAndDemangling) {
  for (const char* name :
       {"main", "fib", "gcd", "collatz_steps", "classify", "sort", "printf@plt", "puts@plt"})
    EXPECT_TRUE(has_name(c_->db, name)) << name;
  // Stripped: the imports keep their names, and so do the functions the
  // dynamic loader calls by a tag of their own; the rest get synthetic ones.
  for (const char* name : {"printf@plt", "_init", "_fini"})
    EXPECT_TRUE(has_name(c_stripped_->db, name)) << name;
  EXPECT_FALSE(has_name(c_stripped_->db, "main"));
  for (const std::string& name : function_names(c_stripped_->db))
    EXPECT_TRUE(name.ends_with("@plt") || name == "_start" || name == "_init" || name == "_fini" ||
                std::regex_match(name, std::regex("sub_[0-9A-F]+")))
        << name;

  for (const char* name :
       {"shapes::Stack<int, 8>::push(int)", "int shapes::largest<int>(int const*, int)",
        "shapes::Factorial<6>::value()", "printf@plt"})
    EXPECT_TRUE(has_name(cpp_->db, name)) << name;
}

TEST_F(ExamplePrograms, FunctionsDoNotOverlapAndStartWithCode) {
  for (const ElfProgram* p : {c_, c_stripped_, cpp_, cpp_stripped_}) {
    ea_t previous_end = 0;
    for (const func_t& f : all_functions(p->db)) {
      EXPECT_LE(previous_end, f.start_ea);
      EXPECT_EQ(p->db.flags(f.start_ea), FF_CODE | FF_FUNC) << std::hex << f.start_ea;
      previous_end = f.end_ea;
    }
  }
}

// Every instruction objdump lists inside a function of .text is a code head,
// and nothing else is: the flow reached all of them (the switch's cases through
// its jump table, the C++ landing pads through the exception tables) and no
// head lies inside an instruction. Alignment filler between the end of a
// function's flow and the next function (where no sized symbol or call-frame
// entry gives its end, as for the C runtime's functions) need not be reached.
TEST_F(ExamplePrograms, CodeHeadsAreTheInstructionsObjdumpLists) {
  struct Case {
    const char* path;
    const ElfProgram* program;
  };
  for (const Case& c : {Case{BRENK_EXAMPLE_C, c_}, Case{BRENK_EXAMPLE_CPP, cpp_}}) {
    SCOPED_TRACE(c.path);
    const Database& db = c.program->db;
    std::map<ea_t, std::vector<test::ListedInstruction>> listing;
    for (test::ListedInstruction& insn : test::objdump_listing(c.path, ".text"))
      listing[insn.label_ea].push_back(std::move(insn));
    ASSERT_FALSE(listing.empty());
    int compared = 0;
    for (const func_t& f : all_functions(db)) {
      auto it = listing.find(f.start_ea);
      if (it == listing.end()) continue;
      std::vector<ea_t> expected, found;
      for (const test::ListedInstruction& insn : it->second)
        if (insn.ea < f.end_ea && !(insn.padding() && !is_code(db, insn.ea)))
          expected.push_back(insn.ea);
      for (ea_t ea = f.start_ea; ea != BADADDR; ea = db.next_head(ea, f.end_ea))
        if (is_code(db, ea)) found.push_back(ea);
      EXPECT_EQ(found, expected) << *db.function_name(f.start_ea);
      ++compared;
    }
    EXPECT_GE(compared, 6);
  }
}

TEST_F(ExamplePrograms, ReferencesJoinCodeHeads) {
  for (const ElfProgram* p : {c_, cpp_}) {
    const Database& db = p->db;
    std::size_t count = 0;
    for (const Item& head : all_heads(db)) {
      for (ea_t to : db.crefs_from(head.ea)) {
        EXPECT_TRUE(is_code(db, head.ea)) << std::hex << head.ea;
        EXPECT_TRUE(is_code(db, to)) << std::hex << head.ea << " -> " << to;
        ++count;
      }
    }
    EXPECT_EQ(count, db.cref_count());
  }
  // main calls fib, and printf through its stub.
  const Database& db = c_->db;
  auto start_of = [&](const std::string& name) {
    for (const func_t& f : all_functions(db))
      if (*db.function_name(f.start_ea) == name) return f.start_ea;
    return BADADDR;
  };
  std::set<ea_t> called;
  const func_t* main = db.function_containing(start_of("main"));
  for (ea_t ea = main->start_ea; ea != BADADDR; ea = db.next_head(ea, main->end_ea))
    for (ea_t to : db.crefs_from(ea))
      if (db.function_containing(to) != main) called.insert(to);
  EXPECT_TRUE(called.count(start_of("fib")));
  EXPECT_TRUE(called.count(start_of("printf@plt")));
}

// The flow ends after a call to a function that does not return (here the
// C++ runtime's throw): no ordinary flow from the call to the next bytes.
TEST_F(ExamplePrograms, CallsToNoReturnImportsEndTheFlow) {
  const Database& db = cpp_->db;
  ea_t cxa_throw = BADADDR;
  for (const func_t& f : all_functions(db))
    if (*db.function_name(f.start_ea) == "__cxa_throw@plt") cxa_throw = f.start_ea;
  ASSERT_NE(cxa_throw, BADADDR);
  int calls = 0;
  for (const Item& head : all_heads(db)) {
    auto refs = db.crefs_from(head.ea);
    if (std::find(refs.begin(), refs.end(), cxa_throw) == refs.end()) continue;
    EXPECT_EQ(std::vector<ea_t>(refs.begin(), refs.end()), std::vector<ea_t>{cxa_throw});
    ++calls;
  }
  EXPECT_GE(calls, 1);
}

// Breakpoints go where blocks start, found from these heads: a stripped copy
// must give the very same heads, functions and references.
TEST_F(ExamplePrograms, StrippedCopyHasTheSameCode) {
  for (auto [full, stripped] : {std::pair{c_, c_stripped_}, std::pair{cpp_, cpp_stripped_}}) {
    const auto functions = all_functions(full->db);
    const auto stripped_functions = all_functions(stripped->db);
    ASSERT_EQ(functions.size(), stripped_functions.size());
    for (std::size_t i = 0; i < functions.size(); ++i) {
      EXPECT_EQ(functions[i].start_ea, stripped_functions[i].start_ea);
      EXPECT_EQ(functions[i].end_ea, stripped_functions[i].end_ea);
    }
    const auto heads = all_heads(full->db);
    EXPECT_EQ(heads, all_heads(stripped->db));
    for (const Item& head : heads) {
      auto a = full->db.crefs_from(head.ea);
      auto b = stripped->db.crefs_from(head.ea);
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << std::hex << head.ea;
    }
  }
}

}  // namespace
}  // namespace brenk
