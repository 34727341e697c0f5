#pragma once
// The daemon's command line: none runs the daemon, "--forget" clears its retained messages
// instead (reporter/forget.h); "--version" or "--help" (also "-h") prints to standard output
// and ends with status 0; anything else ends with one line on standard error and status 2.

#include <optional>
#include <string_view>

#include "platform/environment.h"

namespace ostrel {

// What the build fixed: its version and its brokers when OSTREL_BROKER is unset.
struct BuildFacts {
  std::string_view version;
  std::string_view builtInBrokers;
};

// Whether the command line is "--forget" alone.
bool forgetAsked(int argc, char** argv);

// The exit status, once what was asked for is printed; nothing when the daemon is to run or
// --forget was asked for.
// --version names the brokers `environment` configures.
std::optional<int> commandLineExit(int argc, char** argv, const BuildFacts& build,
                                   const EnvironmentLookup& environment);

}  // namespace ostrel
