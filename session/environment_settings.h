#pragma once
// The session settings the daemon's environment configures, read and checked once at start-up:
// the brokers (OSTREL_BROKER, else the built-in list), the credentials (OSTREL_USERNAME,
// OSTREL_PASSWORD, the credential mqtt-password), for TLS brokers the TLS context made from
// OSTREL_TLS_CA, OSTREL_TLS_CERT and OSTREL_TLS_KEY, and the reconnections' random share
// (OSTREL_RECONNECT_JITTER).

#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/url.h"
#include "session/session_settings.h"

namespace ostrel {

// Whether this build reaches TLS brokers.
bool tlsBuilt();

// The brokers alone: OSTREL_BROKER when set and not empty, else `builtInBrokers`, parsed as
// parseBrokerList does (session/broker_list.h).
Result<std::vector<Url>> configuredBrokers(const EnvironmentLookup& environment,
                                           std::string_view builtInBrokers);

// The settings, the client identifier left empty, or the configuration error: a text that
// names the variable (or the built-in list, `builtInBrokers`) and the reason, never a secret.
// Nothing here opens a connection.
Result<SessionSettings> settingsFromEnvironment(const EnvironmentLookup& environment,
                                                std::string_view builtInBrokers);

}  // namespace ostrel
