#pragma once
// The reconnection pauses of one session: the back-off table (session/backoff.h) over the two
// situations of a repair, the pause after a loss and the pause after each failed try, with the
// session's cap, jitter and the rules for what ends or restarts a schedule. A pure computation
// over explicit time points and draws.

#include <chrono>
#include <string_view>

#include "platform/clock.h"
#include "session/backoff.h"

namespace ostrel {

// The longest pause with no cap set (OSTREL_RECONNECT_MAX unset).
inline constexpr std::chrono::seconds kDefaultReconnectMax{600};

struct ReconnectParams {
  std::chrono::nanoseconds maximum{kDefaultReconnectMax};  // no pause is longer
  std::chrono::nanoseconds connectTimeout{std::chrono::seconds(30)};
  double jitter = 0;  // the share of a pause drawn at random (session/reconnect_jitter.h)
  // When set, a connection that stayed up for at least `keepAlive` starts the next loss's
  // schedule afresh; when not, the schedule goes on across good reconnections.
  bool freshAfterStable = false;
  std::chrono::nanoseconds keepAlive{std::chrono::seconds(30)};
};

class ReconnectSchedule {
 public:
  explicit ReconnectSchedule(const ReconnectParams& params) : params_(params) {}

  // The pause before the first try after a loss at `now` of a connection that had been up for
  // `upFor`; `hostEvent` when the loss was the host's own doing (its address removed), which
  // calls for no pause and leaves the schedule as it was. `draw`, from 0 to 1, for the jitter.
  std::chrono::nanoseconds afterLoss(Clock::time_point now, Clock::duration upFor, bool hostEvent,
                                     double draw);
  // The pause after a try that failed at `now`.
  std::chrono::nanoseconds afterFailure(Clock::time_point now, double draw);
  // The pause last given was ended early because the network came back: the try it led to does
  // not double it, and the pause after that try, its repeat, runs out in full.
  void cutShort();
  // Whether the network's return may cut the pause last given short: not the repeat of a pause
  // that was, so that a flapping link costs one extra try per pause length at most.
  bool mayBeCut() const { return !repeat_; }
  // How soon, once the network came back during a pause, the next try starts: at once, or with
  // a jitter within its window for a first try (initial pause · jitter · draw).
  std::chrono::nanoseconds afterNetworkBack(double draw) const;

 private:
  BackoffParams lossParams() const;
  BackoffParams failureParams() const;

  const ReconnectParams params_;
  BackoffTable table_;
  std::string_view last_;  // the situation of the last pause given; empty: none since a loss
  bool cut_ = false;       // that pause was cut short
  bool repeat_ = false;    // the last pause given repeats one cut short
};

}  // namespace ostrel
