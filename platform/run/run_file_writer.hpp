// Writes a run file (run_file_format.hpp) as the session goes: the program and
// the database first, then each event and each answer of the clock, through a
// buffer of 64 KiB, so that a crash of the host loses at most that much.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "host_abi.hpp"
#include "kernel/database.hpp"
#include "kernel/debugger.hpp"
#include "run/run_file_format.hpp"
#include "run/run_program.hpp"

namespace brenk {

class RunFileWriter {
 public:
  // Creates (or empties) `path` and writes the program and the database.
  // Throws InputError when the file cannot be created.
  RunFileWriter(const std::string& path, const RunProgram& program, const Database& db);
  RunFileWriter(const RunFileWriter&) = delete;
  RunFileWriter& operator=(const RunFileWriter&) = delete;
  ~RunFileWriter();

  // The breakpoints armed as the process started (ascending).
  void breakpoints(const std::vector<ea_t>& starts);
  void event(const DebugEvent& event);
  // The clock answered `answer`; `realtime_ns` is the same moment in
  // nanoseconds when known (0: not), for the microseconds.
  void clock(const host_timeb& answer, std::int64_t realtime_ns);
  // Writes the end and closes the file. False, with `error` set, when any
  // write failed (the file is then incomplete).
  bool finish(std::string& error);

 private:
  // Makes room for `n` more bytes; the puts below assume it was made (a
  // record's worth at a time: the buffer has slack past its flush size).
  void room(std::size_t n) {
    if (used_ + n > kBufferSize) flush();
  }
  void put_byte(std::uint8_t b) { buffer_[used_++] = b; }
  void put_varint(std::uint64_t n) {
    while (n >= 0x80) {
      put_byte(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    put_byte(static_cast<std::uint8_t>(n));
  }
  void put_u32(std::uint32_t n) {
    for (int i = 0; i < 4; ++i) put_byte(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  void put_text(const std::string& text);
  void flush();

  static constexpr std::size_t kBufferSize = 64 * 1024;
  std::string path_;
  UniqueFd fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::string error_;  // the first write failure
  run_file::SessionContext context_;
  bool finished_ = false;
};

}  // namespace brenk
