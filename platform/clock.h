#pragma once
// Every interval and deadline of the system is measured on the monotonic clock.

#include <chrono>

namespace ostrel {

using Clock = std::chrono::steady_clock;

}  // namespace ostrel
