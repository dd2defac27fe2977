// One run file summed up for the exports: every block and function with its
// hits and time, the calls between functions rebuilt from the order of the
// hits, and the hits of each function over time.
//
// Times are microseconds of the clock the plug-in read: a hit's time is the
// clock's first answer after it (before the next event), and the time from
// one hit to the next goes to the first one's block and to that block's
// function, as the report counts it in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_abi.hpp"
#include "run/run_program.hpp"

namespace brenk {

inline constexpr std::size_t no_function = ~std::size_t{0};

struct BlockProfile {
  ea_t start = 0;
  ea_t end = 0;                       // past its last byte: the next block start, or its function's end
  std::size_t function = no_function;  // index in RunProfile::functions
  std::uint64_t hits = 0;
  std::uint64_t time_us = 0;
};

struct FunctionProfile {
  ea_t start = 0;
  ea_t end = 0;
  std::string name;               // the database's name, or sub_XXXXXXXX
  std::uint64_t hits = 0;         // hits at its start: calls and jumps into it
  std::uint64_t block_hits = 0;   // hits of all its blocks
  std::uint64_t time_us = 0;      // the time of its blocks
};

// Calls from one block into a function, found where a hit at the function's
// start follows a hit of a block that holds a call to it.
struct CallEdge {
  std::size_t caller_block = 0;   // index in RunProfile::blocks
  ea_t call_site = 0;             // the calling instruction
  std::size_t callee = 0;         // index in RunProfile::functions
  std::uint64_t count = 0;
  // Hits and time from each call to its return; a call made while its
  // callee was already running (recursion) adds nothing: its cost is in the
  // outer call's.
  std::uint64_t inclusive_hits = 0;
  std::uint64_t inclusive_time_us = 0;
};

// The hits of each function within one stretch of the run.
struct TimeSlice {
  std::int64_t start_us = 0;
  std::vector<std::pair<std::size_t, std::uint64_t>> hits;  // (function index, hits), ascending index
};

struct RunProfile {
  RunProgram program;
  std::vector<FunctionProfile> functions;  // ascending start
  std::vector<BlockProfile> blocks;        // ascending start: every block start, hit or not
  std::vector<CallEdge> calls;
  std::uint64_t hits = 0;
  std::int64_t first_us = 0;  // the clock's first and last answers (0 when none)
  std::int64_t last_us = 0;
  std::int64_t slice_us = 1000;  // the length of each time slice
  std::vector<TimeSlice> timeline;
  bool ended = false;     // the program's end is in the run
  int exit_code = 0;      // as the host reported it: the status, or 128 + the signal
  int signal = 0;         // the signal that ended it, 0 when it exited by itself
};

// Reads the run file at `path` whole. Throws InputError when it is damaged.
RunProfile profile_run(const std::string& path);

}  // namespace brenk
