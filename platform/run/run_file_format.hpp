// The run file: one profiling session as the host saw it, to be reported
// again later (brenk-host --replay) without the program.
//
// Little-endian throughout; "varint" is an unsigned LEB128 number of at most
// 10 bytes, "zigzag" a signed number folded into one ((n << 1) ^ (n >> 63)),
// "text" a varint length and that many bytes.
//
//   magic "BRENKRUN", u32 version
//   'P' the program: text path, text debugger name, text root file name,
//       text input file path, text build-id (raw bytes, may be empty),
//       varint argument count, each argument a text, zigzag the process
//       id attached to (0: the program was started)
//   'D' the database: varint heads, each (varint ea - previous ea, varint
//       size, varint flags, u8 explicit flags); varint functions, each
//       (varint start - previous start, varint end - start, u8 named, text
//       name when named); varint code references, each (varint from, varint to)
//   then the session, in the order it happened:
//   'K' the block starts, as the process started: the breakpoints armed,
//       varint count, each a varint address - the previous (ascending)
//   'z' the local zone changed: zigzag minutes west, zigzag daylight flag
//   'c' the clock answered: zigzag microseconds since 1970 less those of
//       the answer before (the first: less 0); its millisecond is what the
//       plug-in read
//   'b' a breakpoint hit on the thread of the event before: u32 address
//   'B' a breakpoint hit: u32 address, zigzag thread
//   's' the process stopped on request    'd' the debugger let go of it
//   'x' the process ended: zigzag exit code, zigzag signal
//   'E' the end: varint events in the session; nothing may follow.
#pragma once

#include <cstdint>
#include <string_view>

#include "host_abi.hpp"

namespace brenk::run_file {

inline constexpr std::string_view magic = "BRENKRUN";
inline constexpr std::uint32_t version = 1;

enum Tag : std::uint8_t {
  program = 'P',
  database = 'D',
  breakpoints = 'K',
  zone = 'z',
  clock = 'c',
  hit_same_thread = 'b',
  hit = 'B',
  suspended = 's',
  detached = 'd',
  exited = 'x',
  end = 'E',
};

// What the session's records are written against, kept alike by the writer
// and the reader: the events so far, the thread of the last hit, the clock's
// last answer and the zone in force.
struct SessionContext {
  std::uint64_t events = 0;
  thid_t last_thread = 0;
  bool any_thread = false;
  std::int64_t last_us = 0;
  bool any_zone = false;
  std::int16_t zone = 0;
  std::int16_t dst = 0;
};

inline std::uint64_t zigzag(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
inline std::int64_t unzigzag(std::uint64_t n) {
  return static_cast<std::int64_t>(n >> 1) ^ -static_cast<std::int64_t>(n & 1);
}

}  // namespace brenk::run_file
