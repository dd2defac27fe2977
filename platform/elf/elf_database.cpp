#include "elf/elf_database.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <thread>

#include "common/hex.hpp"
#include "elf/byte_reader.hpp"
#include "elf/demangle.hpp"
#include "elf/eh_frame.hpp"
#include "elf/elf_image.hpp"
#include "elf/elf_symbols.hpp"
#include "elf/flow_disassembler.hpp"
#include "elf/function_layout.hpp"
#include "elf/init_functions.hpp"
#include "elf/instruction_decoder.hpp"
#include "elf/landing_pads.hpp"
#include "elf/no_return.hpp"
#include "elf/plt_stubs.hpp"
#include "elf/program_bytes.hpp"

namespace brenk {
namespace {

// What the file says about where functions are and how they are entered.
struct CodeFacts {
  std::vector<FunctionCandidate> candidates;
  std::vector<std::uint64_t> landing_pads;  // ascending, unique
  std::vector<ea_t> no_return;              // PLT stubs of functions that do not return
};

// Adds `c` cut to the executable region that holds its start; drops it when
// no region holds it.
void add_candidate(CodeFacts& facts, const ProgramBytes& bytes, FunctionCandidate c) {
  const ByteRegion* region = bytes.code_at(c.start);
  if (!region) return;
  c.end = std::min(c.end, region->end());
  if (c.end > c.start) facts.candidates.push_back(std::move(c));
}

void read_call_frames(const ElfImage& image, const ProgramBytes& bytes, CodeFacts& facts) {
  const ElfSection* eh_frame = image.find_section(".eh_frame");
  if (!eh_frame || eh_frame->header.sh_type != SHT_PROGBITS || !eh_frame->mapped) return;
  const int address_size = image.bits() / 8;
  std::vector<FrameDescription> fdes;
  try {
    fdes = read_eh_frame(image.contents(*eh_frame), eh_frame->address, address_size);
  } catch (const ReadError& e) {
    image.fail(std::string("corrupt .eh_frame: ") + e.what());
  }
  facts.candidates.reserve(facts.candidates.size() + fdes.size());
  for (const FrameDescription& fde : fdes) {
    add_candidate(facts, bytes, {fde.start, fde.end, FunctionSource::call_frame, {}});
    if (fde.lsda == 0) continue;
    try {
      read_landing_pads(bytes.from(fde.lsda), fde.lsda, fde.start, fde.end, address_size,
                        facts.landing_pads);
    } catch (const ReadError& e) {
      image.fail("corrupt exception table at " + hex(fde.lsda) + ": " + e.what());
    }
  }
  std::sort(facts.landing_pads.begin(), facts.landing_pads.end());
  facts.landing_pads.erase(std::unique(facts.landing_pads.begin(), facts.landing_pads.end()),
                           facts.landing_pads.end());
}

CodeFacts read_code_facts(const ElfImage& image, const ProgramBytes& bytes,
                          InstructionDecoder& decoder) {
  CodeFacts facts;
  for (FunctionSymbol& s : read_function_symbols(image))
    add_candidate(facts, bytes,
                  {s.start, s.end, FunctionSource::symbol, std::move(s.name), s.binding_rank});
  for (PltStub& stub : find_plt_stubs(image, bytes, decoder, read_relocation_slots(image))) {
    if (is_no_return_import(stub.name)) facts.no_return.push_back(static_cast<ea_t>(stub.start));
    add_candidate(facts, bytes,
                  {stub.start, stub.end, FunctionSource::plt_stub, std::move(stub.name)});
  }
  std::sort(facts.no_return.begin(), facts.no_return.end());
  read_call_frames(image, bytes, facts);
  // Without anything better, the entry point's function and those the dynamic
  // loader calls run to the end of their region or to the next function.
  add_candidate(facts, bytes, {image.entry(), ~std::uint64_t{0}, FunctionSource::entry_point, {}});
  for (InitFunction& f : read_init_functions(image, bytes))
    add_candidate(facts, bytes,
                  {f.start, ~std::uint64_t{0}, FunctionSource::init_fini, std::move(f.name)});
  return facts;
}

// Below this much code, one decoder is quicker than two.
constexpr std::uint64_t kParallelDecodeBytes = 256 * 1024;

// Where the upper half of `items` (ascending), by size, begins: the index of
// the first item above half of the total, or items.size() when the total is
// too small to share or the machine has one core.
template <class Item, class Size>
std::size_t upper_half_begin(const std::vector<Item>& items, Size size) {
  std::uint64_t total = 0;
  for (const Item& item : items) total += size(item);
  if (total < kParallelDecodeBytes || std::thread::hardware_concurrency() < 2) return items.size();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (sum >= total / 2) return i;
    sum += size(items[i]);
  }
  return items.size();
}

std::string function_name(const FunctionRange& f, std::uint64_t entry) {
  if (f.name.empty()) return f.start == entry ? "_start" : "sub_" + hex(f.start).substr(2);
  return f.source == FunctionSource::plt_stub ? demangle(f.name) + "@plt" : demangle(f.name);
}

}  // namespace

ElfProgram load_elf_program(const std::string& path) {
  ElfImage image(path);
  ProgramBytes bytes(image);
  if (bytes.code().empty()) image.fail("has no code (no executable section)");

  InstructionDecoder decoder(image.bits());
  CodeFacts facts = read_code_facts(image, bytes, decoder);
  std::vector<FunctionRange> laid_out = lay_out_functions(std::move(facts.candidates));
  if (laid_out.empty()) image.fail("has no code (no function found)");

  // Executable regions fit 32-bit addresses (ElfImage checks), and so do the
  // functions and landing pads inside them.
  struct Function {
    FunctionRange range;
    std::vector<ea_t> entries;  // its landing pads, then the jumps into it from elsewhere
  };
  std::map<ea_t, Function> functions;
  const std::vector<ea_t> no_return = std::move(facts.no_return);
  FlowDisassembler flow(bytes, image.bits(), no_return);
  auto decode = [&](const Function& f) {
    flow.decode_function(static_cast<ea_t>(f.range.start), static_cast<ea_t>(f.range.end),
                         f.entries);
  };
  std::vector<Function> laid_out_functions;
  laid_out_functions.reserve(laid_out.size());
  for (FunctionRange& range : laid_out) {
    Function f{std::move(range), {}};
    for (auto it =
             std::lower_bound(facts.landing_pads.begin(), facts.landing_pads.end(), f.range.start);
         it != facts.landing_pads.end() && *it < f.range.end; ++it)
      f.entries.push_back(static_cast<ea_t>(*it));
    laid_out_functions.push_back(std::move(f));
  }
  // The first pass decodes each function from its own entries: on a large
  // program, a second decoder in a thread of its own takes the upper half of
  // the code, and the lower half's decoder then absorbs what it made, which
  // gives what one decoder alone would have made.
  {
    const std::size_t split = upper_half_begin(laid_out_functions, [](const Function& f) {
      return f.range.end - f.range.start;
    });
    FlowDisassembler upper(bytes, image.bits(), no_return);
    std::exception_ptr failure;
    {
      std::jthread worker;
      if (split < laid_out_functions.size())
        worker = std::jthread([&] {
          try {
            for (std::size_t i = split; i < laid_out_functions.size(); ++i) {
              const Function& f = laid_out_functions[i];
              upper.decode_function(static_cast<ea_t>(f.range.start),
                                    static_cast<ea_t>(f.range.end), f.entries);
            }
          } catch (...) {
            failure = std::current_exception();
          }
        });
      for (std::size_t i = 0; i < split; ++i) decode(laid_out_functions[i]);
    }
    if (failure) std::rethrow_exception(failure);
    flow.absorb(std::move(upper));
  }
  for (Function& f : laid_out_functions)
    functions.emplace_hint(functions.end(), static_cast<ea_t>(f.range.start), std::move(f));
  // Jumps and calls that leave a function lead on: into a part of another
  // function that its own flow does not reach (a cold part that the hot part
  // jumps to), which is decoded again with that entry; or into no function (a
  // function without symbol or call-frame entry, such as hand-written
  // assembly), which starts one that runs to the next or to the region's end.
  for (std::vector<ea_t> targets = flow.take_targets_out(); !targets.empty();
       targets = flow.take_targets_out()) {
    std::vector<ea_t> entered;
    for (ea_t target : targets) {
      auto next = functions.upper_bound(target);
      if (next != functions.begin() && std::prev(next)->second.range.end > target) {
        Function& f = std::prev(next)->second;
        if (flow.reach(static_cast<ea_t>(f.range.start), target) !=
            FlowDisassembler::Reach::not_reached)
          continue;
        if (std::find(f.entries.begin(), f.entries.end(), target) != f.entries.end()) continue;
        f.entries.push_back(target);
        entered.push_back(static_cast<ea_t>(f.range.start));
        continue;
      }
      const ByteRegion* region = bytes.code_at(target);
      if (!region) continue;
      const std::uint64_t end = next != functions.end()
                                    ? std::min<std::uint64_t>(next->first, region->end())
                                    : region->end();
      Function f{{target, end, FunctionSource::call_target, {}}, {}};
      decode(f);
      functions.emplace(target, std::move(f));
    }
    std::sort(entered.begin(), entered.end());
    entered.erase(std::unique(entered.begin(), entered.end()), entered.end());
    for (ea_t start : entered) decode(functions.at(start));
  }

  ElfProgram program;
  program.pie = image.is_dyn();
  program.entry = static_cast<ea_t>(image.entry());
  program.bits = image.bits();
  Database& db = program.db;
  const std::filesystem::path file(path);
  db.root_filename = file.filename().string();
  db.input_file_path = std::filesystem::absolute(file).lexically_normal().string();
  for (const auto& [start, f] : functions)
    db.add_function(start, static_cast<ea_t>(f.range.end), function_name(f.range, image.entry()));
  flow.write(db);
  return program;
}

}  // namespace brenk
