/*
 * Feeds the recorded session to two consumers, wait_event() and clock(), through the reader's
 * single position. Clock answers skipped on the way to an event are remembered, while clock()
 * never takes an event, so events keep their order.
 */
#include "run/replay_debugger.hpp"

namespace brenk {

std::optional<DebugEvent> ReplayDebugger::wait_event() {
  for (;;) {
    const RunFileReader::Record& r = reader_.peek();
    switch (r.kind) {
      case RunFileReader::Record::Kind::end:
        return std::nullopt;
      case RunFileReader::Record::Kind::clock:
        last_clock_ = r.clock;
        reader_.pop();
        continue;
      case RunFileReader::Record::Kind::event: {
        // Copied before pop(), because the reference points into the reader's record, which the
        // next peek() overwrites.
        const DebugEvent event = r.event;
        reader_.pop();
        return event;
      }
    }
  }
}

host_timeb ReplayDebugger::clock() {
  const RunFileReader::Record& r = reader_.peek();
  if (r.kind == RunFileReader::Record::Kind::clock) {
    last_clock_ = r.clock;
    reader_.pop();
  }
  return last_clock_;
}

}  // namespace brenk
