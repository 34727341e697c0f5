#include "session/backoff.h"

#include <algorithm>
#include <utility>

namespace ostrel {

namespace {

// `pause` shortened by jitter·draw of itself; a pause of 0 becomes jitter·draw of `initial`.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds pause, std::chrono::nanoseconds initial,
                                  double jitter, double draw) {
  const double share = std::clamp(jitter, 0.0, 1.0) * std::clamp(draw, 0.0, 1.0);
  if (share == 0) return pause;
  const auto part = [share](std::chrono::nanoseconds length) {
    return std::chrono::nanoseconds(
        static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(length.count()) * share));
  };
  return pause == std::chrono::nanoseconds(0) ? part(initial) : pause - part(pause);
}

}  // namespace

std::chrono::nanoseconds BackoffTable::pause(std::string_view situation,
                                             const BackoffParams& params, Clock::time_point now,
                                             double draw) {
  using std::chrono::nanoseconds;
  const nanoseconds initial = std::min(params.initial, params.maximum);
  const nanoseconds restart = params.skipFirst ? nanoseconds(0) : initial;
  const auto shortened = [&](nanoseconds pause) {
    return jittered(pause, initial, params.jitter, draw);
  };

  std::lock_guard lock(mutex_);
  auto it = entries_.find(situation);
  if (it == entries_.end()) {
    entries_.emplace(std::string(situation), Entry{.lastSleep = restart, .lastFailure = now});
    return shortened(restart);
  }
  Entry& entry = it->second;
  const nanoseconds elapsed = now - entry.lastFailure;
  entry.lastFailure = now;
  const bool held = std::exchange(entry.held, false);
  if (elapsed > entry.lastSleep + 2 * params.processing) {
    entry.lastSleep = restart;
  } else if (held) {
    entry.lastSleep = std::min(entry.lastSleep, params.maximum);
  } else if (entry.lastSleep == nanoseconds(0)) {
    entry.lastSleep = initial;
  } else {
    // Compared before doubling so that a long maximum cannot overflow the doubled value.
    entry.lastSleep = entry.lastSleep > params.maximum / 2 ? params.maximum : entry.lastSleep * 2;
  }
  return shortened(entry.lastSleep);
}

void BackoffTable::hold(std::string_view situation) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(situation); it != entries_.end()) it->second.held = true;
}

void BackoffTable::forget() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace ostrel
