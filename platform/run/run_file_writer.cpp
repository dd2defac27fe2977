/*
 * Records a session into a buffer that flush() writes out. The constructor writes the program and
 * the database, then the session calls append in the order they are made, and finish() closes with
 * the event count. Hits and clock answers are written relative to context_, which must change at
 * the same points as in the reader or everything after would decode wrongly. A failed write does
 * not interrupt the session; it is kept in error_ until finish() reports it.
 */
#include "run/run_file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/input_error.hpp"
#include "run/run_file_format.hpp"

namespace brenk {

RunFileWriter::RunFileWriter(const std::string& path, const RunProgram& program,
                             const Database& db)
    : path_(path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw InputError("brenk-host: cannot write the run file " + path + ": " +
                     std::strerror(errno));
  }
  fd_ = UniqueFd(fd);
  buffer_ = std::make_unique<std::uint8_t[]>(kBufferSize);
  room(64);
  for (char c : run_file::magic) put_byte(static_cast<std::uint8_t>(c));
  put_u32(run_file::version);

  put_byte(run_file::program);
  put_text(program.path);
  put_text(program.debugger);
  put_text(program.root_filename);
  put_text(program.input_file_path);
  put_text(program.build_id);
  room(16);
  put_varint(program.args.size());
  for (const std::string& a : program.args) put_text(a);
  room(32);
  put_varint(run_file::zigzag(program.attached_pid));

  put_byte(run_file::database);
  put_varint(db.head_count());
  ea_t previous = 0;
  for (std::size_t i = 0; i < db.head_count(); ++i) {
    const Database::HeadRecord h = db.head_record(i);
    room(32);
    // Heads at 0x1000 and 0x1010 are written as 0x1000 and 0x10; the reader adds them up again.
    put_varint(h.ea - previous);
    put_varint(h.size);
    put_varint(h.flags);
    put_byte(h.explicit_flags ? 1 : 0);
    previous = h.ea;
  }
  room(16);
  put_varint(db.function_count());
  previous = 0;
  for (std::size_t i = 0; i < db.function_count(); ++i) {
    const func_t* f = db.function_at(i);
    room(32);
    put_varint(f->start_ea - previous);
    put_varint(f->end_ea - f->start_ea);
    const std::string* name = db.function_name(f->start_ea);
    // The flag keeps a function without a name apart from one whose name is empty.
    put_byte(name ? 1 : 0);
    if (name) put_text(*name);
    previous = f->start_ea;
  }
  const auto edges = db.cref_edges();
  room(16);
  put_varint(edges.size());
  for (const auto& [from, to] : edges) {
    room(16);
    put_varint(from);
    put_varint(to);
  }
  flush();
}

// Without finish() the buffered records are still written but no end record, so a reader will
// report the file as cut short.
RunFileWriter::~RunFileWriter() {
  if (!finished_) flush();
}

// The addresses must be ascending without repeats: the reader refuses a step of 0 after the first.
void RunFileWriter::breakpoints(const std::vector<ea_t>& starts) {
  room(16);
  put_byte(run_file::breakpoints);
  put_varint(starts.size());
  ea_t previous = 0;
  for (ea_t ea : starts) {
    room(8);
    put_varint(ea - previous);
    previous = ea;
  }
}

void RunFileWriter::event(const DebugEvent& event) {
  ++context_.events;
  room(32);
  switch (event.kind) {
    case DebugEvent::Kind::breakpoint:
      // The first hit takes the long form even on thread 0, which equals the initial last_thread.
      if (context_.any_thread && event.thread == context_.last_thread) {
        put_byte(run_file::hit_same_thread);
        put_u32(event.address);
      } else {
        put_byte(run_file::hit);
        put_u32(event.address);
        put_varint(run_file::zigzag(event.thread));
        context_.last_thread = event.thread;
        context_.any_thread = true;
      }
      break;
    case DebugEvent::Kind::suspended:
      put_byte(run_file::suspended);
      break;
    case DebugEvent::Kind::detached:
      put_byte(run_file::detached);
      break;
    case DebugEvent::Kind::exited:
      put_byte(run_file::exited);
      put_varint(run_file::zigzag(event.exit_code));
      put_varint(run_file::zigzag(event.signal));
      break;
  }
}

void RunFileWriter::clock(const host_timeb& answer, std::int64_t realtime_ns) {
  room(48);
  // Written before the first answer whatever the zone, because the reader refuses a clock answer
  // that no zone precedes.
  if (!context_.any_zone || answer.timezone != context_.zone || answer.dstflag != context_.dst) {
    put_byte(run_file::zone);
    put_varint(run_file::zigzag(answer.timezone));
    put_varint(run_file::zigzag(answer.dstflag));
    context_.zone = answer.timezone;
    context_.dst = answer.dstflag;
    context_.any_zone = true;
  }
  // The millisecond is the answer's own; the microseconds within it come
  // from the same moment in nanoseconds, when it falls in that millisecond.
  const std::int64_t ms = answer.time * 1000 + answer.millitm;
  std::int64_t us = ms * 1000;
  // 0 means that no finer time is known. For an answer of 1 s 234 ms, 1,234,567,890 ns gives
  // 1,234,567 us; had the answer been 235 ms, the result would be 1,235,000 us, so the plug-in's
  // millisecond is always kept.
  if (realtime_ns != 0) {
    std::int64_t ns_ms = realtime_ns / 1'000'000;
    // Rounds down for times before 1970, as the reader does: -1 ns belongs to millisecond -1.
    if (realtime_ns % 1'000'000 < 0) --ns_ms;
    if (ns_ms == ms) us = realtime_ns / 1000 - (realtime_ns % 1000 < 0 ? 1 : 0);
  }
  put_byte(run_file::clock);
  put_varint(run_file::zigzag(us - context_.last_us));
  context_.last_us = us;
}

// Can be called again: the end is written once, and later calls repeat the same result.
bool RunFileWriter::finish(std::string& error) {
  if (!finished_) {
    room(16);
    put_byte(run_file::end);
    put_varint(context_.events);
    flush();
    finished_ = true;
    fd_ = UniqueFd();
  }
  error = error_;
  return error_.empty();
}

void RunFileWriter::put_text(const std::string& text) {
  room(16);
  put_varint(text.size());
  for (char c : text) {
    // Asked for byte by byte, so that a text need not fit the buffer as a whole.
    room(1);
    put_byte(static_cast<std::uint8_t>(c));
  }
}

// Empties the buffer, repeating after partial writes. Once an error is set, the bytes are dropped
// without another attempt, so the first error is the one kept and the buffer still becomes free
// for new records.
void RunFileWriter::flush() {
  if (used_ == 0) return;
  if (error_.empty() && fd_.get() >= 0) {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_.get(), buffer_.get() + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of 0 bytes sets no errno, so it is reported as a full disk.
        error_ = std::strerror(n < 0 ? errno : ENOSPC);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  used_ = 0;
}

}  // namespace brenk
