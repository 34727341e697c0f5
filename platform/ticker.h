#pragma once
// A periodic ticker with a one-slot buffer on the monotonic clock.
//
// Due times lie on the grid origin + k * period (k >= 1). When a due time comes the tick goes
// into the slot if it is empty and is dropped if it is full, so ticks are coalesced, never
// queued. The ticker needs no thread: the consumer knows the grid and when it last took a tick,
// so it can tell at once whether a tick waits, and otherwise sleeps until the next grid point.

#include "platform/clock.h"

namespace ostrel {

// The first grid point origin + k * period (k >= 1) strictly later than `after`.
Clock::time_point nextGridPoint(Clock::time_point origin, Clock::duration period,
                                Clock::time_point after);

// When a consumer that last took a tick at `lastTake` and starts waiting at `now` gets its next
// tick: at `now` if a grid point lies in (lastTake, now], else at the first grid point after
// `lastTake`.
Clock::time_point tickTakenAt(Clock::time_point origin, Clock::duration period,
                              Clock::time_point lastTake, Clock::time_point now);

class Ticker {
 public:
  // The grid starts now: the first tick falls due one period from now.
  explicit Ticker(Clock::duration period);
  Ticker(Clock::duration period, Clock::time_point origin);

  // Blocks until a tick is in the slot, then takes it.
  void wait();

  // Whether a tick waits in the slot at `now` (does not take it).
  bool tickWaiting(Clock::time_point now) const;

  // For a consumer that waits in a poll beside other things: when the next tick falls due (at
  // or before now when one waits), and the tick taken at `now` if one waits (true then); the
  // due times passed meanwhile are coalesced into it, as in wait().
  Clock::time_point due() const;
  bool takeIfWaiting(Clock::time_point now);

 private:
  Clock::duration period_;
  Clock::time_point origin_;
  Clock::time_point lastTake_;
};

}  // namespace ostrel
