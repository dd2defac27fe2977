// The brief decoder answers as Capstone does, for every opcode after the
// usual prefixes, however the displacement, immediate and address differ
// between instructions of one remembered shape.
#include "elf/brief_decoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "elf/instruction_decoder.hpp"

namespace brenk {
namespace {

struct Prefixes {
  std::vector<std::uint8_t> bytes;
  bool only_64 = false;
};

const Prefixes kPrefixes[] = {
    {{}},
    {{0x66}},
    {{0x67}},
    {{0xF2}},
    {{0xF3}},
    {{0xF0}},
    {{0x2E}},
    {{0x64}},
    {{0x66, 0x2E}},
    {{0x48}, true},
    {{0x41}, true},
    {{0x66, 0x48}, true},
    {{0xF3, 0x48}, true},
    {{0x48, 0x66}, true},
    {{0x66, 0x66, 0x2E, 0x66, 0x66}},
};

// Expects `brief` to answer for `bytes` at `address` what `capstone` does.
void expect_as_capstone(BriefDecoder& brief, InstructionDecoder& capstone,
                        const std::vector<std::uint8_t>& bytes, std::uint64_t address) {
  BriefInstruction got{};
  const bool decoded = brief.decode(bytes, address, got);
  const cs_insn* want = capstone.decode(bytes, address);
  ASSERT_EQ(decoded, want != nullptr) << ::testing::PrintToString(bytes);
  if (!want) return;
  ASSERT_EQ(got.id, want->id) << ::testing::PrintToString(bytes);
  ASSERT_EQ(got.size, want->size) << ::testing::PrintToString(bytes);
  if (!got.operands_known) return;
  const cs_x86& x86 = want->detail->x86;
  const bool immediate = x86.op_count == 1 && x86.operands[0].type == X86_OP_IMM;
  ASSERT_EQ(got.relative, immediate) << ::testing::PrintToString(bytes);
  if (immediate) {
    ASSERT_EQ(got.target, x86.operands[0].imm) << ::testing::PrintToString(bytes);
  }
}

TEST(BriefDecoder, AnswersAsCapstoneDoes) {
  std::mt19937_64 random(7);
  for (const int bits : {64, 32}) {
    SCOPED_TRACE(bits);
    BriefDecoder brief(bits);
    InstructionDecoder capstone(bits);
    for (const Prefixes& prefixes : kPrefixes) {
      if (prefixes.only_64 && bits != 64) continue;
      for (const std::vector<std::uint8_t>& map :
           std::vector<std::vector<std::uint8_t>>{{}, {0x0F}, {0x0F, 0x38}, {0x0F, 0x3A}}) {
        for (unsigned opcode = 0; opcode < 256; ++opcode) {
          // Each shape more than once: the ModRM byte is one of a few, the
          // bytes after it and the address are random.
          for (int sample = 0; sample < 48; ++sample) {
            std::vector<std::uint8_t> bytes = prefixes.bytes;
            bytes.insert(bytes.end(), map.begin(), map.end());
            bytes.push_back(static_cast<std::uint8_t>(opcode));
            static constexpr std::uint8_t modrm[] = {0x05, 0x44, 0x84, 0xC0,
                                                     0x24, 0x0C, 0xF8, 0xD1};
            bytes.push_back(modrm[sample % 8]);
            bytes.push_back(sample % 3 == 0 ? 0x25 : static_cast<std::uint8_t>(random()));
            while (bytes.size() < 16) bytes.push_back(static_cast<std::uint8_t>(random()));
            // Some instructions end with the bytes.
            if (sample % 16 == 15) bytes.resize(prefixes.bytes.size() + map.size() + 3);
            const std::uint64_t address = sample % 5 == 0 ? (bits == 64 ? 0x7FFFFFF0 : 0xFFFFFFF0)
                                                          : 0x400000 + (random() & 0xFFFFF);
            expect_as_capstone(brief, capstone, bytes, address);
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace brenk
