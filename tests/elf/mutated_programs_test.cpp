// Copies of real programs with a change that does not alter how they run load
// into the database of the original: no code head inside an instruction of
// the original, the same functions, the same heads.
#include "mutated_programs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "elf/elf_database.hpp"
#include "objdump_listing.hpp"
#include "test_elf_writer.hpp"

namespace brenk {
namespace {

struct Head {
  ea_t ea;
  flags_t flags;
  bool operator==(const Head&) const = default;
};

// In ascending address order, so two databases with equal heads give equal vectors.
std::vector<Head> all_heads(const Database& db) {
  std::vector<Head> out;
  for (ea_t ea = db.next_head(0, BADADDR); ea != BADADDR; ea = db.next_head(ea, BADADDR))
    out.push_back({ea, db.flags(ea)});
  return out;
}

// Compares functions by their bounds alone; names are left out.
std::vector<std::pair<ea_t, ea_t>> all_functions(const Database& db) {
  std::vector<std::pair<ea_t, ea_t>> out;
  for (std::size_t i = 0; i < db.function_count(); ++i)
    out.emplace_back(db.function_at(i)->start_ea, db.function_at(i)->end_ea);
  return out;
}

class MutatedPrograms : public ::testing::TestWithParam<test::Mutation> {};

// Loads the original and the changed copy, then checks the copy twice: against objdump's
// instruction starts, and against the original's functions and heads.
TEST_P(MutatedPrograms, LoadAsTheOriginal) {
  const test::Mutation& m = GetParam();
  if (!std::filesystem::exists(m.program)) GTEST_SKIP() << m.program << " is missing";
  test::ScratchDir dir;
  m.write(dir / m.name);
  const ElfProgram original = load_elf_program(m.program);
  const ElfProgram changed = load_elf_program(dir / m.name);

  std::set<ea_t> starts;
  for (const test::ListedInstruction& insn : test::objdump_listing(m.program))
    starts.insert(insn.ea);
  // The listing is empty when objdump cannot run; without this stop, every code head would then
  // count as lying inside an instruction.
  ASSERT_FALSE(starts.empty());
  std::vector<ea_t> inside;
  for (const Head& head : all_heads(changed.db))
    if ((head.flags & MS_CLS) == FF_CODE && !starts.count(head.ea)) inside.push_back(head.ea);
  // The streamed operands are evaluated only when the expectation fails, so front() is never
  // called on an empty vector.
  EXPECT_TRUE(inside.empty()) << inside.size() << " code heads inside instructions, the first at 0x"
                              << std::hex << inside.front();

  EXPECT_EQ(all_functions(changed.db), all_functions(original.db));
  // Compared as a bool, so a failure reports the mismatch without printing both head lists.
  EXPECT_TRUE(all_heads(changed.db) == all_heads(original.db));
}

// Replaces the default numeric suffix with the mutation's name.
INSTANTIATE_TEST_SUITE_P(Mutations, MutatedPrograms, ::testing::ValuesIn(test::mutations()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace brenk
