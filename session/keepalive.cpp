/*
 * Judges keep-alive purely from the times passed in, reading no clock and holding no state.
 * nextUsefulCheck gives the moment to wake, and keepAliveCheck then decides on a view taken at
 * that moment.
 */
#include "session/keepalive.h"

#include <algorithm>

#include "platform/ticker.h"

namespace ostrel {

Clock::duration keepAliveCheckInterval(Clock::duration keepAlive) {
  if (keepAlive <= std::chrono::seconds(10)) return keepAlive / 2;
  return std::chrono::seconds(5);
}

KeepAliveAction keepAliveCheck(const KeepAliveView& view, Clock::duration keepAlive,
                               Clock::duration pingTimeout) {
  // Silence in either direction is enough, so steady sending does not hide a broker that has gone
  // quiet.
  const bool due =
      view.now - view.lastSent >= keepAlive || view.now - view.lastReceived >= keepAlive;
  if (due && !view.pingOutstanding) return KeepAliveAction::kSendPing;
  // Without pingSent the time-out has no starting point, so an outstanding ping alone is not a
  // loss.
  if (view.pingOutstanding && view.pingSent && view.now - *view.pingSent >= pingTimeout) {
    return KeepAliveAction::kLoss;
  }
  return KeepAliveAction::kNothing;
}

Clock::time_point nextUsefulCheck(const KeepAliveView& view, Clock::duration keepAlive,
                                  Clock::duration pingTimeout, Clock::time_point origin,
                                  Clock::time_point lastCheck) {
  // While a ping is outstanding no other is sent: only its time-out can be due.
  const auto earliest = view.pingOutstanding && view.pingSent
                            ? *view.pingSent + pingTimeout
                            : std::min(view.lastSent, view.lastReceived) + keepAlive;
  // One tick is taken off so that a grid point exactly at the earliest time still counts: with a
  // 10 s keep-alive and both times at the origin, the check falls at 10 s, not 15 s.
  return nextGridPoint(origin, keepAliveCheckInterval(keepAlive),
                       std::max(lastCheck, earliest - Clock::duration(1)));
}

}  // namespace ostrel
