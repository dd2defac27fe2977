// The run file: what is written is read back as it was, and a damaged file
// is refused with one line, never read past its end or crashed on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/input_error.hpp"
#include "run/run_file_reader.hpp"
#include "run/run_file_writer.hpp"
#include "run_host.hpp"

namespace brenk {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes a small session with RunFileWriter, reads it back with RunFileReader and compares the
// two, then feeds the reader damaged copies of the same file. Written keeps in memory what went
// into the file, with events and clock answers in the order they were written, and serves as the
// expected value. Reading has two stages: the program and the database are available once the
// reader is built, while breakpoints, events and clock answers come from stepping through the
// records with peek() and pop(). A file that cannot be read must show itself as an InputError,
// from either stage.
struct Written {
  RunProgram program;
  Database db;
  std::vector<DebugEvent> events;
  std::vector<host_timeb> clock;
};

// A small session with a bit of everything: heads with given and computed
// flags, named and unnamed functions, references, hits on two threads, a
// suspension, times before 1970 and a zone change, the end.
Written write_small_run(const std::string& path) {
  Written w;
  // The build id is given with its length, 4, because it contains a zero byte at which a plain C
  // string would end.
  w.program = RunProgram{"/bin/prog", "linux", "prog", "/bin/prog", std::string("\x01\xff\0z", 4),
                         {"-x", "", "two words"}, 0};
  w.db.add_head(0x1000, 4, true);
  w.db.add_head(0x1004, 2, true, 0x12345);
  w.db.add_head(0x2000, 8, false);
  w.db.add_function(0x1000, 0x1006, "main");
  w.db.add_function(0x1010, 0x1020);
  // One reference is added twice, with its reverse in between. The edges read back must equal the
  // database's own list, in order and number.
  w.db.add_cref(0x1004, 0x1000);
  w.db.add_cref(0x1000, 0x1004);
  w.db.add_cref(0x1004, 0x1000);
  w.db.root_filename = "prog";
  w.db.input_file_path = "/bin/prog";
  RunFileWriter out(path, w.program, w.db);
  // Writes a clock answer and remembers it, so that file and expectation stay in step. The
  // nanoseconds are not remembered; the test checks what becomes of them against literal values.
  auto clock = [&](std::int64_t time, std::uint16_t ms, std::int16_t zone, std::int64_t ns) {
    const host_timeb t{time, ms, zone, 0};
    out.clock(t, ns);
    w.clock.push_back(t);
  };
  auto event = [&](const DebugEvent& e) {
    out.event(e);
    w.events.push_back(e);
  };
  clock(1'797'000'000, 5, -60, 0);
  // The last address lies outside the heads and near the top of the 32-bit range.
  out.breakpoints({0x1000, 0x1004, 0xFFFFFFF0});
  event(DebugEvent{DebugEvent::Kind::breakpoint, 0x1000, 4242});
  // The nanoseconds agree with the answer beside them: the same second, and 005 as the
  // millisecond.
  clock(1'797'000'000, 5, -60, 1'797'000'000'005'123'456);
  event(DebugEvent{DebugEvent::Kind::breakpoint, 0x1004, 4242});
  clock(-1, 999, 120, 0);
  event(DebugEvent{DebugEvent::Kind::breakpoint, 0xFFFFFFF0, -7});
  event(DebugEvent{DebugEvent::Kind::suspended});
  clock(1'797'000'001, 0, 120, 0);
  event(DebugEvent{DebugEvent::Kind::exited, 0, 0, 139, 11});
  std::string error;
  EXPECT_TRUE(out.finish(error)) << error;
  return w;
}

TEST(RunFile, WhatIsWrittenIsReadBack) {
  TempDir dir;
  const std::string path = (dir.path() / "run").string();
  const Written w = write_small_run(path);
  RunFileReader in(path);
  EXPECT_EQ(in.program().path, w.program.path);
  EXPECT_EQ(in.program().build_id, w.program.build_id);
  EXPECT_EQ(in.program().args, w.program.args);
  EXPECT_EQ(in.program().debugger, "linux");
  const Database db = in.take_database();
  ASSERT_EQ(db.head_count(), w.db.head_count());
  // Compared by index, so the order of the heads has to survive as well. The flags are looked up
  // by address, which covers both given and computed ones.
  for (std::size_t i = 0; i < db.head_count(); ++i) {
    EXPECT_EQ(db.head_record(i).ea, w.db.head_record(i).ea);
    EXPECT_EQ(db.head_record(i).size, w.db.head_record(i).size);
    EXPECT_EQ(db.flags(db.head_record(i).ea), w.db.flags(w.db.head_record(i).ea));
  }
  ASSERT_EQ(db.function_count(), 2u);
  EXPECT_EQ(*db.function_name(0x1000), "main");
  EXPECT_EQ(db.function_name(0x1010), nullptr);
  EXPECT_EQ(db.function_at(1)->end_ea, 0x1020u);
  EXPECT_EQ(std::vector(db.cref_edges().begin(), db.cref_edges().end()),
            std::vector(w.db.cref_edges().begin(), w.db.cref_edges().end()));
  EXPECT_EQ(db.root_filename, "prog");
  // No record has been stepped over yet. The list is filled on the way through the loop below, and
  // checked again after it.
  EXPECT_TRUE(in.breakpoints().empty());

  std::vector<DebugEvent> events;
  std::vector<host_timeb> clock;
  std::vector<std::int64_t> micros;
  for (;;) {
    // What is needed from r is copied out before pop() moves on to the next record. The end record
    // is not popped; it ends the loop.
    const RunFileReader::Record& r = in.peek();
    if (r.kind == RunFileReader::Record::Kind::end) break;
    if (r.kind == RunFileReader::Record::Kind::event) events.push_back(r.event);
    if (r.kind == RunFileReader::Record::Kind::clock) {
      clock.push_back(r.clock);
      micros.push_back(r.clock_us);
    }
    in.pop();
  }
  EXPECT_EQ(in.breakpoints(), (std::vector<ea_t>{0x1000, 0x1004, 0xFFFFFFF0}));
  ASSERT_EQ(events.size(), w.events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, w.events[i].kind) << i;
    EXPECT_EQ(events[i].address, w.events[i].address) << i;
    EXPECT_EQ(events[i].thread, w.events[i].thread) << i;
    EXPECT_EQ(events[i].exit_code, w.events[i].exit_code) << i;
    EXPECT_EQ(events[i].signal, w.events[i].signal) << i;
  }
  ASSERT_EQ(clock.size(), w.clock.size());
  for (std::size_t i = 0; i < clock.size(); ++i) {
    EXPECT_EQ(clock[i].time, w.clock[i].time) << i;
    EXPECT_EQ(clock[i].millitm, w.clock[i].millitm) << i;
    EXPECT_EQ(clock[i].timezone, w.clock[i].timezone) << i;
  }
  // The nanoseconds give the microseconds within the millisecond answered.
  EXPECT_EQ(micros[1], 1'797'000'000'005'123);
  // This answer had 0 nanoseconds, so the time comes from its seconds and milliseconds: -1 s + 999
  // ms = -1 ms, which is -1000 microseconds.
  EXPECT_EQ(micros[2], -1000);
}

// Every truncation is refused; so is every flipped byte that the format can
// tell (the rest read as some other run), and none reads past the file.
TEST(RunFile, DamagedFilesAreRefusedInOneLine) {
  TempDir dir;
  const std::string good = (dir.path() / "run").string();
  write_small_run(good);
  const std::string bytes = read_file(good);
  const std::string damaged = (dir.path() / "damaged").string();
  // Building the reader and reading on are both in here, as damage may show in either.
  auto read_whole = [&] {
    RunFileReader in(damaged);
    in.read_to_end();
  };
  auto expect_one_line = [&](const InputError& e) {
    const std::string what = e.what();
    // rfind with position 0 looks at the start of the text only, so this asks for a prefix.
    EXPECT_EQ(what.rfind("brenk-host: " + damaged + ": ", 0), 0u) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  };
  // Stops one byte short of the full size, since the whole file is valid and would be read.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE("truncated to " + std::to_string(size));
    write_file(damaged, bytes.substr(0, size));
    try {
      read_whole();
      ADD_FAILURE() << "read";
    } catch (const InputError& e) {
      expect_one_line(e);
    }
  }
  std::size_t refused = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // Flips the lowest bit, the highest bit, then all eight: a byte 0x05 becomes 0x04, 0x85 and
    // 0xFA.
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(changed[at] ^ flip);
      write_file(damaged, changed);
      // Reading without an error is accepted here, unlike for truncated files. An exception of
      // another type is not caught and fails the test.
      try {
        read_whole();
      } catch (const InputError& e) {
        expect_one_line(e);
        ++refused;
      }
    }
  }
  // Three changes are tried for each byte, so more than a third of them must be refused: for a
  // file of 300 bytes, more than 300 out of 900.
  EXPECT_GT(refused, bytes.size());
  // Bytes after the end of the run are refused too, even when all before them is intact.
  write_file(damaged, bytes + "x");
  EXPECT_THROW(read_whole(), InputError);
}

TEST(RunFile, OtherFilesAreNotRunFiles) {
  TempDir dir;
  const std::string path = (dir.path() / "other").string();
  write_file(path, "<html>not a run</html>");
  try {
    RunFileReader in(path);
    ADD_FAILURE() << "read";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "brenk-host: " + path + ": not a brenk run file");
  }
  // A missing file and a directory are refused by the constructor itself, with the same exception
  // type as damage.
  EXPECT_THROW(RunFileReader((dir.path() / "missing").string()), InputError);
  EXPECT_THROW(RunFileReader(dir.path().string()), InputError);
}

}  // namespace
}  // namespace brenk
