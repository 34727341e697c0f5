/*
 * Turns losses, failed tries and the network's return into pause lengths, with the growth of the
 * pauses kept in the back-off table. afterLoss opens a repair and afterFailure follows each failed
 * try. cutShort refers to the pause last given, so it must come before the next afterFailure.
 */
#include "session/reconnect_schedule.h"

#include <algorithm>
#include <utility>

namespace ostrel {

namespace {

// These name the table's two entries. last_ views them, which is sound because literals live as
// long as the program.
constexpr std::string_view kAfterLoss = "connectionLost";
constexpr std::string_view kAfterFailedAttempt = "attemptReconnection";
constexpr std::chrono::nanoseconds kInitialPause = std::chrono::seconds(1);
// What a loss may take before its schedule restarts (see the back-off's processing time).
constexpr std::chrono::nanoseconds kLossProcessing = std::chrono::seconds(3);

}  // namespace

BackoffParams ReconnectSchedule::lossParams() const {
  return {kInitialPause, params_.maximum, kLossProcessing, true, params_.jitter};
}

BackoffParams ReconnectSchedule::failureParams() const {
  return {kInitialPause, params_.maximum, params_.connectTimeout, false, params_.jitter};
}

std::chrono::nanoseconds ReconnectSchedule::afterLoss(Clock::time_point now, Clock::duration upFor,
                                                      bool hostEvent, double draw) {
  if (params_.freshAfterStable && upFor >= params_.keepAlive) table_.forget();
  // A cut from an earlier repair must not mark a pause of this one as a repeat.
  cut_ = false;
  repeat_ = false;
  if (hostEvent) {
    // No pause was given, so a following cutShort finds nothing to hold.
    last_ = {};
    return std::chrono::nanoseconds(0);
  }
  last_ = kAfterLoss;
  return table_.pause(kAfterLoss, lossParams(), now, draw);
}

std::chrono::nanoseconds ReconnectSchedule::afterFailure(Clock::time_point now, double draw) {
  last_ = kAfterFailedAttempt;
  // Taking the mark as it is read makes one cut yield one repeat: the pause after the next failure
  // may be cut again.
  repeat_ = std::exchange(cut_, false);
  return table_.pause(kAfterFailedAttempt, failureParams(), now, draw);
}

void ReconnectSchedule::cutShort() {
  if (last_.empty()) return;
  table_.hold(last_);
  cut_ = true;
}

std::chrono::nanoseconds ReconnectSchedule::afterNetworkBack(double draw) const {
  const double share = std::clamp(params_.jitter, 0.0, 1.0) * std::clamp(draw, 0.0, 1.0);
  // With a 1 s window, jitter 0.5 and draw 0.5 the try starts after 250 ms; with jitter 0, at
  // once.
  const auto window = std::min(kInitialPause, params_.maximum);
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(window.count()) * share));
}

}  // namespace ostrel
