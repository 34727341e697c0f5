#pragma once
// The process environment as the configuration readers see it: a lookup that tests replace.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The value of a variable, or std::nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks variables up in this process's environment.
EnvironmentLookup processEnvironment();

}  // namespace ostrel
