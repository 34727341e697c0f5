#pragma once
// An environment of the test's own making, for the configuration readers.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/environment.h"

namespace ostrel::testing {

// Looks variables up in `variables` only: every other variable is unset.
inline EnvironmentLookup fixedEnvironment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace ostrel::testing
