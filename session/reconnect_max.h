#pragma once
// OSTREL_RECONNECT_MAX: the longest pause between reconnection tries, in whole seconds.

#include <chrono>
#include <optional>

#include "platform/environment.h"
#include "platform/error.h"

namespace ostrel {

// Unset or empty: none (the built-in cap of 600 s, and a back-off that goes on across
// reconnections). Otherwise whole seconds from 1 to 600, in decimal digits alone ("30",
// "600"). Anything else is a configuration error (configurationError) that names the variable.
Result<std::optional<std::chrono::seconds>> reconnectMax(const EnvironmentLookup& environment);

}  // namespace ostrel
