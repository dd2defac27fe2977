// Reads a run file (run_file_format.hpp): the program and the database, then
// the session one record at a time. Every damage (a wrong magic or version, a
// truncation, an unknown record, a number out of range, a database that does
// not hold together, anything after the end) throws InputError with one line
// that names the file and the byte where it was found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "host_abi.hpp"
#include "kernel/database.hpp"
#include "kernel/debugger.hpp"
#include "run/run_file_format.hpp"
#include "run/run_program.hpp"

namespace brenk {

class RunFileReader {
 public:
  // One record of the session.
  struct Record {
    enum class Kind { event, clock, end } kind = Kind::end;
    DebugEvent event{DebugEvent::Kind::breakpoint};  // kind event
    host_timeb clock{};                              // kind clock: what the plug-in read
    std::int64_t clock_us = 0;                       // kind clock: the same in microseconds
  };

  // Opens `path` and reads the program and the database.
  explicit RunFileReader(const std::string& path);

  const RunProgram& program() const { return program_; }
  // The database, once; later calls answer an empty one.
  Database take_database() { return std::move(db_); }

  // The block starts of the run (the breakpoints armed as the process
  // started), once the session has been read up to them: before the first
  // event. Empty before.
  const std::vector<ea_t>& breakpoints() const { return breakpoints_; }

  // The next record of the session, without taking it; after the end, the
  // end again.
  const Record& peek();
  // Takes the record peek() showed.
  void pop() { peeked_ = false; }

  // Reads every record to the end: the whole file checked.
  void read_to_end();

 private:
  [[noreturn]] void damaged(const std::string& what) const;
  std::uint8_t byte();
  std::uint64_t varint();
  std::int64_t zigzag();
  std::uint32_t u32();
  std::string text();
  // A count of items of at least `least_bytes` bytes each, checked against
  // what is left of the file.
  std::uint64_t count(std::uint64_t least_bytes);
  bool at_file_end();
  void read_program();
  void read_database();
  void read_record();

  std::string path_;
  UniqueFd fd_;
  std::uint64_t file_size_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t next_ = 0;          // in buffer_
  std::uint64_t buffer_at_ = 0;   // the file offset of buffer_[0]
  RunProgram program_;
  Database db_;
  std::vector<ea_t> breakpoints_;
  Record record_;
  bool peeked_ = false;
  bool ended_ = false;
  run_file::SessionContext context_;
};

}  // namespace brenk
