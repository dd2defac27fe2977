#include "elf/elf_database.hpp"

#include <algorithm>
#include <filesystem>

#include "common/hex.hpp"
#include "elf/byte_reader.hpp"
#include "elf/code_pointers.hpp"
#include "elf/eh_frame.hpp"
#include "elf/elf_image.hpp"
#include "elf/elf_symbols.hpp"
#include "elf/flow_disassembler.hpp"
#include "elf/function_finder.hpp"
#include "elf/function_layout.hpp"
#include "elf/function_names.hpp"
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
                          InstructionDecoder& decoder, const FunctionStartOptions& options) {
  CodeFacts facts;
  for (FunctionSymbol& s : read_function_symbols(image))
    add_candidate(facts, bytes,
                  {s.start, s.end, FunctionSource::symbol, std::move(s.name), s.binding_rank});
  if (options.unsized_symbols)
    for (FunctionSymbol& s : read_unsized_function_symbols(image))
      add_candidate(facts, bytes,
                    {s.start, ~std::uint64_t{0}, FunctionSource::unsized_symbol, std::move(s.name),
                     s.binding_rank});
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

}  // namespace

ElfProgram load_elf_program(const std::string& path, const FunctionStartOptions& options) {
  ElfImage image(path);
  ProgramBytes bytes(image);
  if (bytes.code().empty()) image.fail("has no code (no executable section)");

  InstructionDecoder decoder(image.bits());
  CodeFacts facts = read_code_facts(image, bytes, decoder, options);
  std::vector<FunctionRange> laid_out = lay_out_functions(std::move(facts.candidates));
  if (laid_out.empty()) image.fail("has no code (no function found)");

  FunctionNames names(laid_out, image.entry());
  FunctionFinder finder(bytes, image.bits(), std::move(facts.no_return), options);
  finder.decode(std::move(laid_out), facts.landing_pads);
  // The later passes run on one core: the names are made on another.
  names.start();
  finder.follow_targets();
  // The starts found in unclaimed code, weakest last; each new function's
  // jumps and calls lead on.
  if (options.code_pointers &&
      finder.try_starts(read_code_pointers(image, bytes), FunctionSource::code_pointer) > 0)
    finder.follow_targets();
  // A scan that took a start is repeated: the functions it took and called
  // leave new stretches.
  if (options.endbr)
    while (finder.scan_unclaimed(FunctionSource::endbr) > 0) continue;
  if (options.gaps)
    while (finder.scan_unclaimed(FunctionSource::gap) > 0) continue;

  ElfProgram program;
  program.pie = image.is_dyn();
  program.entry = static_cast<ea_t>(image.entry());
  program.bits = image.bits();
  Database& db = program.db;
  const std::filesystem::path file(path);
  db.root_filename = file.filename().string();
  db.input_file_path = std::filesystem::absolute(file).lexically_normal().string();
  program.function_sources.reserve(finder.functions().size());
  for (const auto& [start, f] : finder.functions()) {
    // A split may leave a function nothing (corrupt input): it is dropped.
    if (f.range.end <= start) continue;
    db.add_function(start, static_cast<ea_t>(f.range.end), names.name(f.range));
    program.function_sources.emplace_back(start, f.range.source);
  }
  finder.write(db);
  return program;
}

}  // namespace brenk
