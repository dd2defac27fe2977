// The events the debugger has found but not reported yet, oldest first.
//
// Recorded hits pass through here by the million, a batch at a time: the
// events sit in one vector that is read from the front and emptied, keeping
// its storage, once all of them are taken, so a batch allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/debugger.hpp"

namespace brenk {

class EventQueue {
 public:
  bool empty() const { return next_ == events_.size(); }
  void push_back(const DebugEvent& event) {
    events_.push_back(event);
    if (!recorded_hit(event)) recorded_from_ = events_.size();
  }
  // A breakpoint hit recorded inside the program, each field stored once, in
  // its place: the compiler builds the whole record where it goes (an event
  // built elsewhere and copied in was read back through a stall: its fields
  // stored one by one, the copy loading them 16 bytes at a time).
  void push_recorded_hit(ea_t address, thid_t thread, std::int64_t recorded_ns) {
    events_.push_back(DebugEvent{DebugEvent::Kind::breakpoint, address, thread, 0, 0, recorded_ns});
    if (recorded_ns == 0) [[unlikely]]
      recorded_from_ = events_.size();  // read as a trap's
  }
  // The oldest event, taken out. Only when not empty().
  DebugEvent take_front() {
    DebugEvent event = events_[next_++];
    if (next_ == events_.size()) clear();
    return event;
  }
  void clear() {
    events_.clear();
    next_ = 0;
    recorded_from_ = 0;
  }
  // Takes out the hits recorded inside the program at the front, oldest
  // first, into `into` (emptied first), and answers them there: up to the
  // first event of any other kind. A queue of nothing else after its front
  // gives `into` its storage whole, without a copy.
  std::span<const DebugEvent> take_front_recorded(std::vector<DebugEvent>& into) {
    // Behind the last event of another kind there are only recorded hits: no look at them.
    std::size_t end = recorded_from_ <= next_ ? events_.size() : next_;
    while (end < events_.size() && recorded_hit(events_[end])) ++end;
    into.clear();
    if (end == next_) return {};
    if (end == events_.size()) {
      // The queue's storage goes whole, also when its oldest events were
      // taken before (the first hit of a batch is reported alone).
      const std::size_t from = next_;
      events_.swap(into);
      clear();
      return std::span<const DebugEvent>(into).subspan(from);
    }
    into.assign(events_.begin() + static_cast<std::ptrdiff_t>(next_),
                events_.begin() + static_cast<std::ptrdiff_t>(end));
    next_ = end;
    if (next_ == events_.size()) clear();
    return into;
  }
  // Drops the events for which `drop(event)` is true, keeping the order of the rest.
  template <class Predicate>
  void erase_if(Predicate drop) {
    events_.erase(
        std::remove_if(events_.begin() + static_cast<std::ptrdiff_t>(next_), events_.end(), drop),
        events_.end());
    recorded_from_ = events_.size();
    while (recorded_from_ > next_ && recorded_hit(events_[recorded_from_ - 1])) --recorded_from_;
    if (next_ == events_.size()) clear();
  }

 private:
  static bool recorded_hit(const DebugEvent& event) {
    return event.kind == DebugEvent::Kind::breakpoint && event.recorded_ns != 0;
  }
  std::vector<DebugEvent> events_;
  std::size_t next_ = 0;  // the oldest event not taken yet
  // Every event from here to the back is a hit recorded inside the program.
  std::size_t recorded_from_ = 0;
};

}  // namespace brenk
