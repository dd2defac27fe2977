/*
 * Parses a run file through a buffered byte() on which all the number and text readers are built.
 * The constructor consumes the header, the program and the database; peek() then decodes the
 * session lazily, one record ahead, and pop() only marks that record as taken. Thread, clock and
 * zone are carried from record to record in context_, so the session can only be read forwards.
 * Failed checks go through damaged(), which throws and leaves no way to resume.
 */
#include "run/run_file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/input_error.hpp"
#include "run/run_file_format.hpp"

namespace brenk {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

}  // namespace

RunFileReader::RunFileReader(const std::string& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw InputError("brenk-host: cannot read the run file " + path + ": " +
                     std::strerror(errno));
  }
  fd_ = UniqueFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw InputError("brenk-host: " + path + ": not a regular file");
  }
  // Set before the first byte is read, since count() and at_file_end() measure what is left
  // against it.
  file_size_ = static_cast<std::uint64_t>(st.st_size);
  for (char c : run_file::magic) {
    // The size is tested first so that a file shorter than the magic is reported as no run file,
    // not as a truncated one.
    if (file_size_ < run_file::magic.size() || byte() != static_cast<std::uint8_t>(c)) {
      throw InputError("brenk-host: " + path + ": not a brenk run file");
    }
  }
  if (const std::uint32_t v = u32(); v != run_file::version) {
    damaged("version " + std::to_string(v) + ", this brenk-host reads version " +
            std::to_string(run_file::version));
  }
  if (byte() != run_file::program) damaged("the program record is missing");
  read_program();
  if (byte() != run_file::database) damaged("the database record is missing");
  read_database();
}

// The offset is that of the next unread byte, so a bad value is reported just past its last byte.
void RunFileReader::damaged(const std::string& what) const {
  throw InputError("brenk-host: " + path_ + ": damaged run file at byte " +
                   std::to_string(buffer_at_ + next_) + ": " + what);
}

bool RunFileReader::at_file_end() { return buffer_at_ + next_ >= file_size_; }

// Next byte of the file, refilling the buffer when it is used up. At the start the buffer is
// empty, so the first call adds 0 to buffer_at_ and reads from offset 0; after a full buffer the
// next read is at 65536.
std::uint8_t RunFileReader::byte() {
  if (next_ == buffer_.size()) {
    buffer_at_ += buffer_.size();
    buffer_.resize(kBufferSize);
    next_ = 0;
    ssize_t n;
    do {
      n = ::pread(fd_.get(), buffer_.data(), buffer_.size(), static_cast<off_t>(buffer_at_));
    } while (n < 0 && errno == EINTR);
    // Shrunk to what was read, so that after a short read the next refill starts exactly where
    // this one stopped.
    buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (buffer_.empty()) damaged("it ends in the middle of a record");
  }
  return buffer_[next_++];
}

// Seven bits a byte, lowest first, the top bit saying that more follow: 0x96 0x01 is 0x16 + (1 <<
// 7) = 150.
std::uint64_t RunFileReader::varint() {
  std::uint64_t n = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const std::uint8_t b = byte();
    // The tenth byte has room for bit 63 only, so anything above 1 would overflow or run on to an
    // eleventh byte.
    if (shift == 63 && b > 1) damaged("a number too large");
    n |= std::uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return n;
  }
  damaged("a number too large");
}

std::int64_t RunFileReader::zigzag() { return run_file::unzigzag(varint()); }

std::uint32_t RunFileReader::u32() {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{byte()} << (8 * i);
  return n;
}

std::uint64_t RunFileReader::count(std::uint64_t least_bytes) {
  const std::uint64_t n = varint();
  const std::uint64_t left = file_size_ - (buffer_at_ + next_);
  // Dividing avoids the overflow that n * least_bytes could have. With 100 bytes left and items of
  // at least 4, a count of 25 passes and 26 does not. This keeps a damaged count from causing a
  // huge reserve() in the callers; least_bytes must not be 0.
  if (n > left / least_bytes) damaged("a count larger than the file");
  return n;
}

std::string RunFileReader::text() {
  const std::uint64_t n = count(1);
  std::string s;
  s.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) s.push_back(static_cast<char>(byte()));
  return s;
}

void RunFileReader::read_program() {
  program_.path = text();
  program_.debugger = text();
  program_.root_filename = text();
  program_.input_file_path = text();
  program_.build_id = text();
  // Even an empty argument takes one byte, its length.
  const std::uint64_t args = count(1);
  for (std::uint64_t i = 0; i < args; ++i) program_.args.push_back(text());
  const std::int64_t pid = zigzag();
  if (pid < 0 || pid > INT32_MAX) damaged("a process id out of range");
  program_.attached_pid = static_cast<int>(pid);
}

void RunFileReader::read_database() {
  auto address = [this](std::uint64_t n) {
    if (n > std::numeric_limits<ea_t>::max()) damaged("an address out of range");
    return static_cast<ea_t>(n);
  };
  try {
    // Four bytes at least: a one-byte distance, size and flags, and the explicit flag.
    const std::uint64_t heads = count(4);
    std::uint64_t ea = 0;
    for (std::uint64_t i = 0; i < heads; ++i) {
      // Distances add up: 0x1000 then 0x10 place heads at 0x1000 and 0x1010.
      ea += varint();
      const std::uint64_t size = varint();
      const std::uint64_t flags = varint();
      const std::uint8_t explicit_flags = byte();
      if (size == 0 || size > std::numeric_limits<std::uint32_t>::max() ||
          flags > std::numeric_limits<flags_t>::max() || explicit_flags > 1) {
        damaged("a head out of range");
      }
      const auto f = static_cast<flags_t>(flags);
      // Without explicit flags the database is told only whether the head is code, so any other
      // bits would be lost silently.
      if (!explicit_flags && f != FF_CODE && f != FF_DATA) damaged("a head out of range");
      db_.add_head(address(ea), static_cast<std::uint32_t>(size), (f & MS_CLS) == FF_CODE,
                   explicit_flags ? std::optional<flags_t>(f) : std::nullopt);
    }
    // Three bytes at least, for a function without a name.
    const std::uint64_t functions = count(3);
    std::uint64_t start = 0;
    for (std::uint64_t i = 0; i < functions; ++i) {
      start += varint();
      const std::uint64_t size = varint();
      const std::uint8_t named = byte();
      if (named > 1) damaged("a function out of range");
      std::optional<std::string> name;
      if (named) name = text();
      db_.add_function(address(start), address(start + size), std::move(name));
    }
    const std::uint64_t edges = count(2);
    for (std::uint64_t i = 0; i < edges; ++i) {
      // Read in a statement of its own: C++ does not fix the order in which arguments are
      // evaluated, and `from` comes first in the file.
      const ea_t from = address(varint());
      db_.add_cref(from, address(varint()));
    }
  } catch (const std::invalid_argument& e) {
    // What the database refuses becomes the same InputError as any other damage, with the file and
    // offset.
    damaged(std::string("the database does not hold together: ") + e.what());
  }
  // The file stores these two names once, in the program record, which is why it must be read
  // before the database.
  db_.root_filename = program_.root_filename;
  db_.input_file_path = program_.input_file_path;
}

// The reference stays the same object; its content changes at the first peek() after a pop().
const RunFileReader::Record& RunFileReader::peek() {
  if (!peeked_) {
    read_record();
    peeked_ = true;
  }
  return record_;
}

// Decodes up to the next record a caller can see. Block starts and zones only update the reader's
// state and loop on; clock answers and the end return directly; events leave the switch to be
// counted below.
void RunFileReader::read_record() {
  if (ended_) return;
  for (;;) {
    const std::uint8_t tag = byte();
    Record r;
    r.kind = Record::Kind::event;
    switch (tag) {
      case run_file::breakpoints: {
        const std::uint64_t n = count(1);
        std::vector<ea_t> starts;
        starts.reserve(n);
        std::uint64_t ea = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint64_t step = varint();
          // The first step may be 0, for a block at address 0; a later 0 would repeat an address.
          if ((i > 0 && step == 0) || ea + step > std::numeric_limits<ea_t>::max()) {
            damaged("the block starts out of order");
          }
          ea += step;
          starts.push_back(static_cast<ea_t>(ea));
        }
        breakpoints_ = std::move(starts);
        continue;
      }
      case run_file::zone: {
        const std::int64_t zone = zigzag();
        const std::int64_t dst = zigzag();
        if (zone < INT16_MIN || zone > INT16_MAX || dst < INT16_MIN || dst > INT16_MAX) {
          damaged("a zone out of range");
        }
        context_.zone = static_cast<std::int16_t>(zone);
        context_.dst = static_cast<std::int16_t>(dst);
        context_.any_zone = true;
        continue;
      }
      case run_file::clock: {
        if (!context_.any_zone) damaged("a clock answer before any zone");
        const std::int64_t delta = zigzag();
        constexpr std::int64_t bound = std::int64_t{1} << 61;  // about 73,000 years
        // The delta is checked before it is added: with both terms within 2^61 the sum cannot
        // overflow 64 bits.
        if (delta > bound || delta < -bound || context_.last_us + delta > bound ||
            context_.last_us + delta < -bound) {
          damaged("a clock answer out of range");
        }
        context_.last_us += delta;
        std::int64_t ms = context_.last_us / 1000;
        // Division truncates towards zero, but times before 1970 must round down: -1 microsecond
        // becomes -1 ms here, and then second -1 with 999 ms below.
        if (context_.last_us % 1000 < 0) --ms;
        std::int64_t seconds = ms / 1000, millis = ms % 1000;
        if (millis < 0) {
          millis += 1000;
          --seconds;
        }
        r.kind = Record::Kind::clock;
        r.clock = host_timeb{seconds, static_cast<std::uint16_t>(millis), context_.zone,
                             context_.dst};
        r.clock_us = context_.last_us;
        record_ = r;
        return;
      }
      case run_file::hit_same_thread:
        // Without an earlier full hit, last_thread is only its initial 0, not a thread of the
        // session.
        if (!context_.any_thread) damaged("a hit on the thread before, before any thread");
        r.event = DebugEvent{DebugEvent::Kind::breakpoint, u32(), context_.last_thread};
        break;
      case run_file::hit: {
        const ea_t address = u32();
        const std::int64_t thread = zigzag();
        if (thread < INT32_MIN || thread > INT32_MAX) damaged("a thread out of range");
        context_.last_thread = static_cast<thid_t>(thread);
        context_.any_thread = true;
        r.event = DebugEvent{DebugEvent::Kind::breakpoint, address, context_.last_thread};
        break;
      }
      case run_file::suspended:
        r.event = DebugEvent{DebugEvent::Kind::suspended};
        break;
      case run_file::detached:
        r.event = DebugEvent{DebugEvent::Kind::detached};
        break;
      case run_file::exited: {
        const std::int64_t code = zigzag();
        const std::int64_t signal = zigzag();
        if (code < INT32_MIN || code > INT32_MAX || signal < 0 || signal > 255) {
          damaged("an exit out of range");
        }
        r.event = DebugEvent{DebugEvent::Kind::exited, 0, 0, static_cast<int>(code),
                             static_cast<int>(signal)};
        break;
      }
      case run_file::end: {
        // Clock answers, zones and block starts are not in this count, as in the writer.
        if (varint() != context_.events) damaged("the end counts another number of events");
        if (!at_file_end()) damaged("bytes after the end");
        ended_ = true;
        // A default Record has kind end. It stays in place, since later reads return at once when
        // ended_ is set.
        record_ = Record{};
        return;
      }
      default:
        // Steps back over the tag so that the error names the tag's own offset.
        --next_;
        damaged("an unknown record");
    }
    ++context_.events;
    record_ = r;
    return;
  }
}

// Uses up the session: a replay of the same reader afterwards finds only the end.
void RunFileReader::read_to_end() {
  while (peek().kind != Record::Kind::end) pop();
}

}  // namespace brenk
