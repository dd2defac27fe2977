// Decoders that each take a part of a program's functions, the lowest one
// then absorbing the others in order, make what a single decoder makes: the
// same heads, flags and references and the same targets taken out, wherever
// the parts are split.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "elf/elf_database.hpp"
#include "elf/elf_image.hpp"
#include "elf/flow_disassembler.hpp"
#include "elf/program_bytes.hpp"

namespace brenk {
namespace {

// Every head with its flags and its references both ways.
std::vector<ea_t> contents(const Database& db) {
  std::vector<ea_t> all;
  for (ea_t ea = db.next_head(0, BADADDR); ea != BADADDR; ea = db.next_head(ea, BADADDR)) {
    all.insert(all.end(), {ea, db.flags(ea), BADADDR});
    for (ea_t to : db.crefs_from(ea)) all.push_back(to);
    all.push_back(BADADDR);
    for (ea_t from : db.crefs_to(ea)) all.push_back(from);
    all.push_back(BADADDR);
  }
  return all;
}

TEST(SplitDecoding, MakesWhatOneDecoderMakes) {
  const ElfProgram program = load_elf_program(BRENK_EXAMPLE_CPP);
  std::vector<func_t> functions;
  for (std::size_t n = 0; n < program.db.function_count(); ++n)
    functions.push_back(*program.db.function_at(n));
  ASSERT_GT(functions.size(), 4u);
  ElfImage image(BRENK_EXAMPLE_CPP);
  ProgramBytes bytes(image);

  FlowDisassembler whole(bytes, image.bits(), {});
  for (const func_t& f : functions) whole.decode_function(f.start_ea, f.end_ea);
  Database expected;
  whole.write(expected);
  const auto target_eas = [](const std::vector<FlowDisassembler::Target>& targets) {
    std::vector<ea_t> all;
    for (const FlowDisassembler::Target& t : targets) all.insert(all.end(), {t.ea, t.called});
    return all;
  };
  const std::vector<ea_t> expected_targets = target_eas(whole.take_targets_out());

  // Three parts, [0, first), [first, second) and the rest, each decoded by a
  // decoder of its own; the first absorbs the others in order.
  const std::size_t n = functions.size();
  const std::pair<std::size_t, std::size_t> splits[] = {
      {0, 0}, {1, 1},        {n / 2, n / 2}, {n - 1, n - 1}, {n, n}, {1, n / 2}, {n / 3, 2 * n / 3},
      {0, n}, {n / 2, n - 1}};
  for (const auto& [first, second] : splits) {
    SCOPED_TRACE(::testing::Message() << first << ", " << second);
    FlowDisassembler lower(bytes, image.bits(), {}), middle(bytes, image.bits(), {}),
        upper(bytes, image.bits(), {});
    for (std::size_t i = 0; i < n; ++i)
      (i < first    ? lower
       : i < second ? middle
                    : upper)
          .decode_function(functions[i].start_ea, functions[i].end_ea);
    lower.absorb(std::move(middle));
    lower.absorb(std::move(upper));
    EXPECT_EQ(target_eas(lower.take_targets_out()), expected_targets);
    Database db;
    lower.write(db);
    EXPECT_EQ(contents(db), contents(expected));
    EXPECT_EQ(db.cref_count(), expected.cref_count());
  }

  // The upper part must lie above the lower one.
  FlowDisassembler lower(bytes, image.bits(), {}), upper(bytes, image.bits(), {});
  lower.decode_function(functions[1].start_ea, functions[1].end_ea);
  upper.decode_function(functions[0].start_ea, functions[0].end_ea);
  EXPECT_THROW(lower.absorb(std::move(upper)), std::logic_error);
}

}  // namespace
}  // namespace brenk
