#pragma once
// Keep-alive: when a PINGREQ is due and when an unanswered one means the connection is lost.
// Both are judged at checks on a grid from the connection's start; only the checks at which
// something can be due are waited for.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace ostrel {

inline constexpr std::string_view kPingTimeoutReason = "pingresp not received, disconnecting";

// The grid of the checks: half the keep-alive interval up to 10 s, else every 5 s.
Clock::duration keepAliveCheckInterval(Clock::duration keepAlive);

enum class KeepAliveAction { kNothing, kSendPing, kLoss };

struct KeepAliveView {
  Clock::time_point now;
  Clock::time_point lastSent;
  Clock::time_point lastReceived;
  bool pingOutstanding;
  std::optional<Clock::time_point> pingSent;  // when this connection last pinged
};

// What one check does.
KeepAliveAction keepAliveCheck(const KeepAliveView& view, Clock::duration keepAlive,
                               Clock::duration pingTimeout);

// The first check after `lastCheck`, on the grid origin + k * interval, at which a ping or
// the ping's time-out can be due by the view's times (its `now` is not used). The times only
// move later, so the checks before it would find nothing to do.
Clock::time_point nextUsefulCheck(const KeepAliveView& view, Clock::duration keepAlive,
                                  Clock::duration pingTimeout, Clock::time_point origin,
                                  Clock::time_point lastCheck);

}  // namespace ostrel
