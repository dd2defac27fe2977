// Function starts found in stripped programs, measured against the truth:
//   function_starts truth PROGRAM [STRIPPED]
//     PROGRAM has a symbol table; STRIPPED (default: a copy made with
//     `objcopy --strip-all`) is loaded with all sources, with each source
//     off, and with all the new ones off ("before"). Printed per
//     configuration: starts found, correct, precision and recall; and per
//     source with all on: starts found by it, correct, precision.
//     The truth: the STT_FUNC symbols of size above zero in executable
//     sections, one per address (aliases count once). Starts at symbols of
//     size zero (the C runtime's _init, frame_dummy ...) are real but have no
//     size: they count neither way. PLT sections (.plt, .plt.got, .plt.sec,
//     .iplt) are left out on both sides. With FUNCTION_STARTS_LIST set, the
//     wrong and the missed starts of "all on" are listed; with
//     FUNCTION_STARTS_RANGE=LO-HI (hex), the starts found between.
//   function_starts coverage PROGRAM [ROUNDS]
//     Loads PROGRAM before (new sources off) and after (all on): functions,
//     instructions and the share of .text that instructions cover, the best
//     load time of ROUNDS (default 3), and `objdump -d PROGRAM > /dev/null`'s.
//   function_starts starts PROGRAM
//     Lists the function starts found, all sources on: hex address, source.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf/elf_database.hpp"
#include "timed_command.hpp"

namespace {

using brenk::FunctionSource;
using brenk::FunctionStartOptions;
using Clock = std::chrono::steady_clock;

struct Range {
  std::uint64_t start, end;
};

// What the section headers of a file say: executable sections (PLT ones
// apart), .text, and the function symbols.
struct SectionFacts {
  std::vector<Range> code;  // executable, not PLT
  Range text{0, 0};
  std::set<std::uint64_t> sized, unsized;      // FUNC symbols in `code`
  std::map<std::uint64_t, std::string> names;  // of the sized ones
};

SectionFacts read_sections(const std::string& path) {
  elf_version(EV_CURRENT);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  std::size_t names = 0;
  if (!elf || elf_getshdrstrndx(elf, &names) != 0) throw std::runtime_error("not ELF: " + path);
  SectionFacts facts;
  std::vector<std::pair<Elf_Scn*, GElf_Shdr>> tables;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr h;
    gelf_getshdr(scn, &h);
    const std::string name = elf_strptr(elf, names, h.sh_name);
    if (h.sh_type == SHT_SYMTAB) tables.emplace_back(scn, h);
    if (!(h.sh_flags & SHF_EXECINSTR) || name.starts_with(".plt") || name == ".iplt") continue;
    facts.code.push_back({h.sh_addr, h.sh_addr + h.sh_size});
    if (name == ".text") facts.text = {h.sh_addr, h.sh_addr + h.sh_size};
  }
  for (auto& [scn, h] : tables) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (std::size_t i = 1; i < h.sh_size / h.sh_entsize; ++i) {
      GElf_Sym sym;
      gelf_getsym(data, static_cast<int>(i), &sym);
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
      (sym.st_size > 0 ? facts.sized : facts.unsized).insert(sym.st_value);
      if (sym.st_size > 0)
        facts.names.emplace(sym.st_value, elf_strptr(elf, h.sh_link, sym.st_name));
    }
  }
  elf_end(elf);
  close(fd);
  auto in_code = [&](std::uint64_t a) {
    return std::any_of(facts.code.begin(), facts.code.end(),
                       [a](const Range& r) { return a >= r.start && a < r.end; });
  };
  std::erase_if(facts.sized, [&](std::uint64_t a) { return !in_code(a); });
  std::erase_if(facts.unsized,
                [&](std::uint64_t a) { return !in_code(a) || facts.sized.count(a); });
  return facts;
}

struct Config {
  std::string name;
  FunctionStartOptions options;
};

std::vector<Config> configs() {
  FunctionStartOptions none;
  none.unsized_symbols = none.call_targets = none.code_pointers = none.endbr = none.gaps = false;
  std::vector<Config> out = {{"before (new sources off)", none}, {"all on", {}}};
  auto off = [&](const char* name, bool FunctionStartOptions::*flag) {
    FunctionStartOptions o;
    o.*flag = false;
    out.push_back({std::string("all but ") + name, o});
  };
  off("unsized_symbol", &FunctionStartOptions::unsized_symbols);
  off("call_target split", &FunctionStartOptions::call_targets);
  off("code_pointer", &FunctionStartOptions::code_pointers);
  off("endbr", &FunctionStartOptions::endbr);
  off("gap", &FunctionStartOptions::gaps);
  return out;
}

int truth(const std::string& program, std::string stripped) {
  std::filesystem::path scratch;
  if (stripped.empty()) {
    scratch =
        std::filesystem::temp_directory_path() / ("function-starts-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    stripped = (scratch / "stripped").string();
    if (brenk::bench::timed_command({"objcopy", "--strip-all", program, stripped}) < 0)
      throw std::runtime_error("objcopy --strip-all failed on " + program);
  }
  const SectionFacts facts = read_sections(program);
  std::printf("%s: %zu functions with a size, %zu more symbols of size zero\n", program.c_str(),
              facts.sized.size(), facts.unsized.size());
  std::printf("%-28s %8s %8s %8s %9s %8s %7s\n", "sources", "found", "correct", "missed",
              "precision", "recall", "load s");
  for (const Config& config : configs()) {
    const auto start = Clock::now();
    const brenk::ElfProgram loaded = brenk::load_elf_program(stripped, config.options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t found = 0, correct = 0;
    std::map<FunctionSource, std::pair<std::size_t, std::size_t>> by_source;
    for (const auto& [ea, source] : loaded.function_sources) {
      if (facts.unsized.count(ea)) continue;
      if (!std::any_of(facts.code.begin(), facts.code.end(),
                       [ea](const Range& r) { return ea >= r.start && ea < r.end; }))
        continue;
      const bool right = facts.sized.count(ea) > 0;
      ++found;
      correct += right;
      ++by_source[source].first;
      by_source[source].second += right;
    }
    std::printf("%-28s %8zu %8zu %8zu %8.2f%% %7.2f%% %7.3f\n", config.name.c_str(), found, correct,
                facts.sized.size() - correct, found ? 100.0 * correct / found : 0.0,
                facts.sized.empty() ? 0.0 : 100.0 * correct / facts.sized.size(), seconds);
    if (config.name != "all on") continue;
    if (const char* range = std::getenv("FUNCTION_STARTS_RANGE")) {
      char* rest = nullptr;
      const std::uint64_t lo = std::strtoull(range, &rest, 16);
      const std::uint64_t hi = std::strtoull(rest + 1, nullptr, 16);
      for (const auto& [ea, source] : loaded.function_sources)
        if (ea >= lo && ea < hi)
          std::printf("  start  %#x %s %s\n", ea, brenk::source_name(source),
                      facts.names.count(ea) ? facts.names.at(ea).c_str() : "");
    }
    if (std::getenv("FUNCTION_STARTS_LIST")) {
      std::set<std::uint64_t> found_starts;
      for (const auto& [ea, source] : loaded.function_sources) {
        found_starts.insert(ea);
        if (!facts.sized.count(ea) && !facts.unsized.count(ea) &&
            std::any_of(facts.code.begin(), facts.code.end(),
                        [ea](const Range& r) { return ea >= r.start && ea < r.end; }))
          std::printf("  wrong  %#x %s\n", ea, brenk::source_name(source));
      }
      for (std::uint64_t ea : facts.sized)
        if (!found_starts.count(ea))
          std::printf("  missed %#jx %s\n", static_cast<std::uintmax_t>(ea),
                      facts.names.at(ea).c_str());
    }
    for (const auto& [source, counts] : by_source)
      std::printf("  %-26s %8zu %8zu %8s %8.2f%%\n", brenk::source_name(source), counts.first,
                  counts.second, "", 100.0 * counts.second / counts.first);
  }
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  return 0;
}

struct Coverage {
  std::size_t functions = 0, instructions = 0;
  std::uint64_t text_code_bytes = 0;
  double best_seconds = 1e9;
};

Coverage measure(const std::string& path, const FunctionStartOptions& options, const Range& text,
                 int rounds) {
  Coverage c;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const brenk::ElfProgram program = brenk::load_elf_program(path, options);
    c.best_seconds =
        std::min(c.best_seconds, std::chrono::duration<double>(Clock::now() - start).count());
    if (round > 0) continue;
    const brenk::Database& db = program.db;
    c.functions = db.function_count();
    for (std::size_t n = 0; n < db.function_count(); ++n) {
      const func_t& f = *db.function_at(n);
      for (ea_t ea = f.start_ea; ea != BADADDR;) {
        const ea_t next = db.next_head(ea, f.end_ea);
        if ((db.flags(ea) & MS_CLS) == FF_CODE) {
          ++c.instructions;
          if (ea >= text.start && ea < text.end)
            c.text_code_bytes += (next == BADADDR ? f.end_ea : next) - ea;
        }
        ea = next;
      }
    }
  }
  return c;
}

int coverage(const std::string& path, int rounds) {
  const SectionFacts facts = read_sections(path);
  FunctionStartOptions none;
  none.unsized_symbols = none.call_targets = none.code_pointers = none.endbr = none.gaps = false;
  const Coverage before = measure(path, none, facts.text, rounds);
  const Coverage after = measure(path, {}, facts.text, rounds);
  double objdump = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const double s = brenk::bench::timed_command({"objdump", "-d", path});
    if (s < 0) throw std::runtime_error("objdump -d failed on " + path);
    objdump = std::min(objdump, s);
  }
  const double text_size = static_cast<double>(facts.text.end - facts.text.start);
  std::printf("%s: .text %.1f MB\n", path.c_str(), text_size / 1e6);
  std::printf("%-8s %10s %12s %9s %8s %12s\n", "", "functions", "instructions", ".text", "load s",
              "objdump/load");
  for (auto [name, c] : {std::pair{"before", before}, std::pair{"after", after}})
    std::printf("%-8s %10zu %12zu %8.1f%% %8.3f %12.2f\n", name, c.functions, c.instructions,
                100.0 * static_cast<double>(c.text_code_bytes) / text_size, c.best_seconds,
                objdump / c.best_seconds);
  std::printf("objdump -d: %.3f s (best of %d, output to /dev/null)\n", objdump, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  try {
    if (mode == "truth") return truth(argv[2], argc > 3 ? argv[3] : "");
    if (mode == "coverage")
      return coverage(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
    if (mode == "starts") {
      for (const auto& [ea, source] : brenk::load_elf_program(argv[2]).function_sources)
        std::printf("%x %s\n", ea, brenk::source_name(source));
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: function_starts truth PROGRAM [STRIPPED]\n"
               "       function_starts coverage PROGRAM [ROUNDS]\n"
               "       function_starts starts PROGRAM\n");
  return 2;
}
