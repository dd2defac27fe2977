// The database of a program: its items (heads), functions, code references,
// names and the file it came from. Database sources (a scenario file, an ELF
// file) fill it; the kernel answers the plug-in's queries from it.
//
// Queries are made for the plug-in's block walk, which visits every head in
// ascending order and asks about each: the head, function and reference
// lookups each remember where the last one ended and look there first, so a
// walk costs a step per query instead of a search through millions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host_abi.hpp"

namespace brenk {

class Database {
 public:
  // Adds an item of `size` bytes (at least 1) at `ea`. Its flags are computed
  // (code head 0x600, data head 0x400, plus FF_FUNC on a code head where a
  // function starts) unless `flags` gives them. Throws std::invalid_argument
  // when the item overlaps one already present.
  void add_head(ea_t ea, std::uint32_t size, bool code,
                std::optional<flags_t> flags = std::nullopt);

  // Adds the function [start, end). Throws std::invalid_argument when the range
  // is empty or overlaps another function.
  void add_function(ea_t start, ea_t end, std::optional<std::string> name = std::nullopt);
  // Removes the function that starts at `start`; false when there is none.
  bool del_function(ea_t start);

  // Adds the code reference from -> to. A pair that is already present is kept once.
  void add_cref(ea_t from, ea_t to);

  // Answers the flags of an address: those of the head at `ea`, FF_TAIL for a
  // byte inside an item, 0 elsewhere.
  flags_t flags(ea_t ea) const;
  // The start of the first head above `ea` and below `maxea`, or BADADDR.
  ea_t next_head(ea_t ea, ea_t maxea) const;

  std::size_t function_count() const { return functions_.size(); }
  // The n-th function in ascending start order, or null. Valid until the
  // functions change.
  const func_t* function_at(std::size_t n) const;
  // The function that holds `ea`, or null.
  const func_t* function_containing(ea_t ea) const;
  // The name of the function that starts at `start`, or null when none is known.
  const std::string* function_name(ea_t start) const;

  // The code references to / from an address, in the order they were added.
  // The span stays valid until the next add_cref.
  std::span<const ea_t> crefs_to(ea_t to) const;
  std::span<const ea_t> crefs_from(ea_t from) const;

  std::size_t head_count() const { return heads_.size(); }
  // The n-th head as it was added (n < head_count()), for saving a database
  // whole: its flags are those given, or FF_CODE / FF_DATA when computed.
  struct HeadRecord {
    ea_t ea;
    std::uint32_t size;
    flags_t flags;
    bool explicit_flags;
  };
  HeadRecord head_record(std::size_t n) const {
    const Head& h = heads_[n];
    return HeadRecord{h.ea, h.size, h.flags, h.explicit_flags};
  }
  // Every code reference (from, to) in the order added, repeats included.
  std::span<const std::pair<ea_t, ea_t>> cref_edges() const { return edges_; }
  std::size_t cref_count() const;

  std::string root_filename;
  std::string input_file_path;

 private:
  struct Head {
    ea_t ea;
    std::uint32_t size;
    flags_t flags;
    bool explicit_flags;
  };
  struct Function {
    func_t range;
    std::optional<std::string> name;
  };
  static constexpr std::size_t npos = ~std::size_t{0};

  // The index of the last head that starts at or below `ea`, or npos.
  std::size_t head_at_or_below(ea_t ea) const;
  // The index of the last function that starts at or below `ea`, or npos.
  std::size_t function_at_or_below(ea_t ea) const;

  std::vector<Head> heads_;  // ascending ea; appended in order by every source
  mutable std::size_t head_hint_ = 0;
  std::vector<Function> functions_;  // ascending start
  mutable std::size_t function_hint_ = 0;

  // References are kept as an edge list and indexed on first query: sources
  // add millions of them, and a map per address would cost far more memory.
  struct CrefIndex {
    std::vector<ea_t> keys;    // ascending, one per reference
    std::vector<ea_t> values;  // parallel to keys, in the order added per key
    mutable std::size_t hint = 0;  // where the last lookup found its key
    std::span<const ea_t> lookup(ea_t key) const;
    // Indexes `edges` by key (first: the key, second: the value), each pair once.
    void build(const std::vector<std::pair<ea_t, ea_t>>& edges, bool key_is_first);
  };
  void build_cref_index() const;

  std::vector<std::pair<ea_t, ea_t>> edges_;  // (from, to) as added
  mutable CrefIndex by_from_;
  mutable CrefIndex by_to_;
  mutable bool cref_index_valid_ = false;
};

}  // namespace brenk
