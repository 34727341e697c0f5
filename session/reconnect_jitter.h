#pragma once
// OSTREL_RECONNECT_JITTER: the share of each reconnection pause that is drawn at random, so
// that many hosts that lost one broker together come back spread over time.

#include "platform/environment.h"
#include "platform/error.h"

namespace ostrel {

// The share used when the variable only turns the jitter on ("1" or "on").
inline constexpr double kDefaultReconnectJitter = 0.5;

// Unset or empty: 0, the pauses exactly as the back-off computes them. "1" or "on":
// kDefaultReconnectJitter. Otherwise a decimal number from 0 to 1 ("0.25", ".3", "1.0"), taken
// as it is. Anything else is a configuration error (configurationError) that names the
// variable and does not repeat the value.
Result<double> reconnectJitter(const EnvironmentLookup& environment);

}  // namespace ostrel
