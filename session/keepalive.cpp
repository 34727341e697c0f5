#include "session/keepalive.h"

namespace ostrel {

Clock::duration keepAliveCheckInterval(Clock::duration keepAlive) {
  if (keepAlive <= std::chrono::seconds(10)) return keepAlive / 2;
  return std::chrono::seconds(5);
}

KeepAliveAction keepAliveCheck(const KeepAliveView& view, Clock::duration keepAlive,
                               Clock::duration pingTimeout) {
  const bool due =
      view.now - view.lastSent >= keepAlive || view.now - view.lastReceived >= keepAlive;
  if (due && !view.pingOutstanding) return KeepAliveAction::kSendPing;
  if (view.pingOutstanding && view.pingSent && view.now - *view.pingSent >= pingTimeout) {
    return KeepAliveAction::kLoss;
  }
  return KeepAliveAction::kNothing;
}

}  // namespace ostrel
