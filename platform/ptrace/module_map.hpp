// Where the database's modules lie in the process. The executable is loaded
// at one bias for the whole run; each shared library profiled with it has a
// database range of its own and lies wherever the dynamic linker maps it,
// perhaps nowhere yet, perhaps somewhere else after a dlclose and a new
// dlopen. The map keeps the breakpoints asked for in each library, so that
// they are armed whenever it is mapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_abi.hpp"
#include "ptrace/remote_address.hpp"

namespace brenk {

struct TracedModule {
  std::string file;  // canonical path, as /proc/PID/maps names it
  ea_t start = 0;    // its database range [start, end)
  ea_t end = 0;
  std::uint64_t slide = 0;       // database address = link-time address + slide
  std::uint64_t first_page = 0;  // the link-time page the file's offset 0 is loaded at
};

class ModuleMap {
 public:
  // `libraries`: ascending, not overlapping; every database address outside
  // them belongs to the executable, loaded at `main_bias`.
  ModuleMap(std::uint64_t main_bias, std::vector<TracedModule> libraries);

  // nullopt for an address of a library that is not mapped now.
  std::optional<RemoteAddress> to_runtime(ea_t ea) const;
  // The database address of the runtime address `at`: in the library that
  // lies there, else in the executable.
  ea_t to_database(RemoteAddress at) const { return Lookup(*this)(at); }
  // to_database() over a run of hits (the drain asks once per recorded hit),
  // what it reads kept by value: in a loop that stores, members read through
  // the map would be read again each time. A program without libraries of its
  // own to profile needs no look. Only while the map does not follow new
  // mappings.
  class Lookup {
   public:
    explicit Lookup(const ModuleMap& map) : map_(map) { take_last(); }
    ea_t operator()(RemoteAddress at) {
      if (no_libraries_) return static_cast<ea_t>(at.value - main_bias_);
      // Hits come in runs within one library: the last one found is looked at first.
      if (at.value - low_ < size_) return static_cast<ea_t>(at.value - shift_);
      const ea_t ea = map_.library_to_database(at);
      take_last();
      return ea;
    }

   private:
    void take_last() {
      low_ = map_.last_low_;
      size_ = map_.last_size_;
      shift_ = map_.last_shift_;
    }
    const ModuleMap& map_;
    const bool no_libraries_ = map_.libraries_.empty();
    const std::uint64_t main_bias_ = map_.main_bias_;
    std::uint64_t low_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t shift_ = 0;
  };

  // The library that holds the database address `ea`, or -1 for the executable.
  int library_of(ea_t ea) const;

  // Breakpoints asked for in libraries: kept whether or not the library is mapped.
  void add_breakpoint(ea_t ea);
  void remove_breakpoint(ea_t ea);

  struct Changes {
    std::vector<std::size_t> mapped;  // libraries mapped since the last look
    std::vector<ea_t> to_arm;         // their breakpoints
    // Runtime ranges of libraries unmapped since (or moved): their breakpoints
    // are gone with their code.
    std::vector<std::pair<RemoteAddress, RemoteAddress>> gone;
  };
  // Takes in the process's mappings (the text of /proc/PID/maps): a library
  // lies where the file's mapping at offset 0 starts.
  Changes follow(std::string_view maps);

  const std::vector<TracedModule>& libraries() const { return libraries_; }
  // The load bias of library `i` (runtime minus link-time address), while mapped.
  std::optional<std::uint64_t> load_bias(std::size_t i) const { return bias_[i]; }

 private:
  ea_t library_to_database(RemoteAddress at) const;

  std::uint64_t main_bias_;
  std::vector<TracedModule> libraries_;
  std::vector<std::optional<std::uint64_t>> bias_;
  std::vector<ea_t> breakpoints_;  // ascending, unique
  // The runtime range [last_low_, + last_size_) of the library library_to_database
  // found last, and what its runtime addresses less give their database
  // address; empty when none is, or the libraries have moved since.
  mutable std::uint64_t last_low_ = 0;
  mutable std::uint64_t last_size_ = 0;
  mutable std::uint64_t last_shift_ = 0;
};

}  // namespace brenk
