/*
 * Computes ticks from a fixed origin, the period and the time of the last take, with no thread or
 * lock, so one consumer at a time may use a Ticker. Since due times come from the origin, late
 * wake-ups never shift the grid.
 */
#include "platform/ticker.h"

#include <algorithm>
#include <thread>

namespace ostrel {

Clock::time_point nextGridPoint(Clock::time_point origin, Clock::duration period,
                                Clock::time_point after) {
  // Keeps k at 1 or more, also for `after` before the origin. Otherwise, with origin 0 and period
  // 10, 25 gives 2 periods passed and so 30, and 30 itself gives 40. The period must be positive,
  // as it divides.
  if (after < origin + period) return origin + period;
  const auto periodsPassed = (after - origin) / period;
  return origin + (periodsPassed + 1) * period;
}

Clock::time_point tickTakenAt(Clock::time_point origin, Clock::duration period,
                              Clock::time_point lastTake, Clock::time_point now) {
  const Clock::time_point due = nextGridPoint(origin, period, lastTake);
  return due <= now ? now : due;
}

Ticker::Ticker(Clock::duration period) : Ticker(period, Clock::now()) {}

Ticker::Ticker(Clock::duration period, Clock::time_point origin)
    : period_(period), origin_(origin), lastTake_(origin) {}

void Ticker::wait() {
  const Clock::time_point now = Clock::now();
  const Clock::time_point takenAt = tickTakenAt(origin_, period_, lastTake_, now);
  if (takenAt == now) {
    lastTake_ = now;
    return;
  }
  std::this_thread::sleep_until(takenAt);
  // Due times passed while the wake-up came late are coalesced into this one tick.
  lastTake_ = std::max(takenAt, Clock::now());
}

bool Ticker::tickWaiting(Clock::time_point now) const {
  return nextGridPoint(origin_, period_, lastTake_) <= now;
}

Clock::time_point Ticker::due() const {
  return nextGridPoint(origin_, period_, lastTake_);
}

bool Ticker::takeIfWaiting(Clock::time_point now) {
  if (!tickWaiting(now)) return false;
  // Stores the take time, not the due time: a tick due at 30 and taken at 47 makes 50 next,
  // skipping 40.
  lastTake_ = now;
  return true;
}

}  // namespace ostrel
