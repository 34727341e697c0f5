#pragma once
// The session settings the daemon's environment configures, read and checked once at start-up:
// the brokers (OSTREL_BROKER, else the built-in list), the credentials (OSTREL_USERNAME,
// OSTREL_PASSWORD, the credential mqtt-password) and, for TLS brokers, the TLS context made
// from OSTREL_TLS_CA, OSTREL_TLS_CERT and OSTREL_TLS_KEY; the reconnections' random share
// (OSTREL_RECONNECT_JITTER); the proxy variables (all_proxy, ALL_PROXY, NO_PROXY, no_proxy), which
// are not checked here: a proxy URL that does not parse means a direct connection.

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

// The settings, the client identifier left empty, or the configuration error (kind
// kConfiguration, platform/error.h): "<variable>: <reason>", the variable OSTREL_BROKER or "the
// built-in broker list" (for `builtInBrokers`), OSTREL_USERNAME, OSTREL_PASSWORD, "credential
// mqtt-password" or a TLS variable, the reason never with a secret. Refused besides what
// parseBrokerList refuses: a password without a user name, a user name or password longer than
// an MQTT string, a user name that is not well-formed UTF-8 or holds U+0000, the TLS files when
// a TLS broker is listed. Nothing here opens a connection.
Result<SessionSettings> settingsFromEnvironment(const EnvironmentLookup& environment,
                                                std::string_view builtInBrokers);

}  // namespace ostrel
