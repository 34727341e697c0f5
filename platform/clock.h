#pragma once
// Every interval and deadline of the system is measured on the monotonic clock.

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

namespace ostrel {

using Clock = std::chrono::steady_clock;

// The time left, as poll's time-out: whole milliseconds rounded up, so a wait never ends
// before its deadline, and never negative.
inline int pollMilliseconds(Clock::duration left) {
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(milliseconds)>(milliseconds, 0, INT_MAX));
}

// The time until `deadline` as poll's time-out, the same way; -1 (no limit) without one.
inline int pollTimeout(std::optional<Clock::time_point> deadline) {
  return deadline ? pollMilliseconds(*deadline - Clock::now()) : -1;
}

}  // namespace ostrel
