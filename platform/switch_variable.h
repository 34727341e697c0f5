#pragma once
// An on/off setting of the environment, read once at start-up.

#include <string_view>

#include "platform/environment.h"
#include "platform/error.h"

namespace ostrel {

// Whether the variable `name` turns its setting on: unset, empty or "0" is off, "1" is on.
// Any other value is a configuration error, "<name>: must be 1 (on), or 0 or empty (off)",
// which does not repeat the value.
Result<bool> readSwitch(const EnvironmentLookup& environment, std::string_view name);

}  // namespace ostrel
