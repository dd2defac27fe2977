/*
 * Builds one database out of the executable and the libraries chosen for profiling.
 * load_program_modules first loads each module at its link-time addresses, then gives each a slide
 * so that their ranges follow one another, and finally copies the moved heads, functions and code
 * references into the result. Placement has to be finished before copying, because the slide is
 * applied to every address. Bad input, such as a module that is not found or has another word
 * size, ends in an InputError.
 */
#include "modules/program_modules.hpp"

#include <algorithm>
#include <filesystem>

#include "common/hex.hpp"
#include "common/input_error.hpp"
#include "elf/elf_database.hpp"
#include "elf/elf_image.hpp"
#include "elf/elf_symbols.hpp"
#include "elf/stray_branch_targets.hpp"
#include "modules/module_file.hpp"

namespace brenk {

namespace {

constexpr std::uint64_t page_size = 4096;
// One past the highest 32-bit address. The 64-bit operand is needed, as shifting a 32-bit 1 by 32
// is undefined.
constexpr std::uint64_t address_limit = std::uint64_t{1} << 32;

struct LoadedModule {
  ModulePlacement placement;
  ElfProgram program;
  std::uint64_t link_end = 0;  // the end of its highest loadable segment
};

LoadedModule load_module(const std::string& name, const std::string& file, bool main) {
  LoadedModule m;
  m.placement.name = name;
  m.placement.main = main;
  m.placement.file = std::filesystem::canonical(file).string();
  {
    ElfImage image(file);
    if (image.load_segments().empty()) image.fail("has no loadable segment");
    // Starts at the largest value so that the first segment always replaces it.
    std::uint64_t low = ~std::uint64_t{0};
    for (const GElf_Phdr& segment : image.load_segments()) {
      low = std::min<std::uint64_t>(low, segment.p_vaddr);
      m.link_end = std::max<std::uint64_t>(m.link_end, segment.p_vaddr + segment.p_memsz);
    }
    // Integer division rounds down to a page start: a lowest segment at 4660 gives 4096.
    m.placement.first_page = low / page_size * page_size;
  }
  m.program = load_elf_program(file);
  return m;
}

// Copies `from`, every address moved by `slide`, into `to`, whose heads all
// lie below.
void add_moved(Database& to, const Database& from, std::uint64_t slide) {
  auto moved = [slide](ea_t ea) { return static_cast<ea_t>(ea + slide); };
  for (std::size_t n = 0; n < from.head_count(); ++n) {
    const Database::HeadRecord head = from.head_record(n);
    const bool code = (head.flags & MS_CLS) == FF_CODE;
    // Flags are passed on only where the source had them set explicitly; otherwise add_head gets
    // none, just the code or data kind.
    to.add_head(moved(head.ea), head.size, code,
                head.explicit_flags ? std::optional<flags_t>(head.flags) : std::nullopt);
  }
  for (std::size_t n = 0; n < from.function_count(); ++n) {
    const func_t* f = from.function_at(n);
    const std::string* name = from.function_name(f->start_ea);
    to.add_function(moved(f->start_ea), moved(f->end_ea),
                    name ? std::optional<std::string>(*name) : std::nullopt);
  }
  for (const auto& [source, target] : from.cref_edges()) to.add_cref(moved(source), moved(target));
}

// Returns the link-time address, within the linker's own file, of the function that glibc's linker
// calls when its list of loaded libraries changes. 0 means there is none to watch: a static
// program, an unreadable linker or one without that symbol.
std::uint64_t loader_hook_of(const std::string& interpreter) {
  if (interpreter.empty()) return 0;
  try {
    ElfImage image(interpreter);
    for (const FunctionSymbol& symbol : read_function_symbols(image)) {
      if (symbol.name == "_dl_debug_state") return symbol.start;
    }
  } catch (const InputError&) {
    // A linker we cannot read: libraries it maps later are not seen.
  }
  return 0;
}

}  // namespace

ProgramModules load_program_modules(const std::string& program,
                                    const std::vector<std::string>& names) {
  std::vector<LoadedModule> loaded;
  bool main_named = false;
  std::vector<std::string> library_names;
  for (const std::string& name : names) {
    if (name == "main") {
      main_named = true;
    } else if (std::find(library_names.begin(), library_names.end(), name) == library_names.end()) {
      library_names.push_back(name);
    }
  }
  // The executable goes first wherever "main" stood in `names`, since the placement below counts
  // on that order.
  if (main_named) loaded.push_back(load_module("main", program, true));
  for (const std::string& name : library_names) {
    std::optional<std::string> file = find_module_file(name, program);
    if (!file) throw InputError(program + ": no file found for the module " + name);
    LoadedModule m = load_module(name, *file, false);
    const auto same_file = [&m](const LoadedModule& other) {
      return other.placement.file == m.placement.file;
    };
    // Names can differ and still mean one file, such as a soname and a full path. The canonical
    // paths are compared, and the module loaded first keeps its name.
    if (std::any_of(loaded.begin(), loaded.end(), same_file)) continue;
    loaded.push_back(std::move(m));
  }

  ProgramModules result;
  {
    ElfImage image(program);
    result.pie = image.is_dyn();
    result.entry = static_cast<ea_t>(image.entry());
    for (const LoadedModule& m : loaded) {
      if (m.program.bits != image.bits()) {
        throw InputError(m.placement.file + ": a " + std::to_string(m.program.bits) +
                         "-bit module for a " + std::to_string(image.bits()) + "-bit program");
      }
    }
  }
  // Read from the linker that the program names, whether or not any library is profiled.
  result.loader_hook = loader_hook_of(program_interpreter(program));

  // The executable keeps its addresses and comes first; each library follows
  // at the next multiple of the spacing above what lies below (never at 0).
  std::uint64_t next = kModuleAlignment;
  for (LoadedModule& m : loaded) {
    ModulePlacement& p = m.placement;
    const std::uint64_t base = p.main ? p.first_page : next;
    // For the executable, base and first page are equal, so the slide is 0. A library linked above
    // its base gets a slide that wraps around in unsigned arithmetic, and adding it wraps back to
    // the right address.
    p.slide = base - p.first_page;
    const std::uint64_t end = m.link_end + p.slide;
    // Checked in 64 bits before the casts below, which could otherwise cut off the high bits
    // unnoticed.
    if (end > address_limit) {
      throw InputError(p.file + ": the modules do not fit 32-bit database addresses (" + p.name +
                       " would end at " + hex(end) + ")");
    }
    p.start = static_cast<ea_t>(base);
    p.end = static_cast<ea_t>(end);
    // Rounds up to a multiple: with a spacing of 100, an end of 101 gives 200, and an end of 200
    // stays 200. The maximum keeps `next` from ever moving down.
    next = std::max(next, (end + kModuleAlignment - 1) / kModuleAlignment * kModuleAlignment);
  }
  // The modules are copied in placement order, lowest first, which add_moved needs.
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    add_moved(result.db, loaded[i].program.db, loaded[i].placement.slide);
    // The search reads the module's file, so it needs the module's unmoved database; the targets
    // found are moved afterwards.
    for (ea_t target : find_stray_branch_targets(loaded[i].placement.file, loaded[i].program.db)) {
      result.stray_targets.push_back(static_cast<ea_t>(target + loaded[i].placement.slide));
    }
    // Nothing reads the module's own database after this, so it is dropped now instead of keeping
    // every module in memory twice.
    loaded[i].program.db = Database();
    result.modules.push_back(std::move(loaded[i].placement));
  }
  // The report names the program that ran.
  const std::filesystem::path file(program);
  result.db.root_filename = file.filename().string();
  // Made absolute and tidied as text only: symbolic links stay as the user gave them, unlike in
  // the canonical path of a placement.
  result.db.input_file_path = std::filesystem::absolute(file).lexically_normal().string();
  return result;
}

}  // namespace brenk
