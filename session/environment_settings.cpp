#include "session/environment_settings.h"

#include <algorithm>

#include "platform/credentials.h"
#include "platform/tls.h"
#include "platform/tls_file_variables.h"
#include "platform/utf8.h"
#include "session/broker_list.h"
#include "session/connect_credentials.h"
#include "session/proxy_route.h"
#include "session/reconnect_jitter.h"

namespace ostrel {

namespace {

// OSTREL_BROKER counts when set and not empty.
bool fromVariable(const std::optional<std::string>& named) {
  return named && !named->empty();
}

// What the configuration errors name as the brokers' source.
std::string_view brokerSource(const std::optional<std::string>& named) {
  return fromVariable(named) ? "OSTREL_BROKER" : "the built-in broker list";
}

// Every broker's CONNECT either carries no password or carries it with a user name, and its
// credentials fit an MQTT string; every user name, OSTREL_USERNAME's and each URL's own, is
// well-formed UTF-8 without U+0000, as MQTT 3.1.1 requires.
Error checkCredentials(const SessionSettings& settings, const Credentials& credentials,
                       std::string_view brokerSource) {
  if (credentials.username) {
    if (const std::string refused = checkUtf8Text(*credentials.username); !refused.empty()) {
      return configurationError("OSTREL_USERNAME", "the user name " + refused);
    }
  }
  for (std::size_t i = 0; i < settings.brokers.size(); ++i) {
    const Url& broker = settings.brokers[i];
    const ConnectCredentials connect = connectCredentials(settings, broker);
    const std::string place = "broker " + std::to_string(i + 1) + ": ";
    if (const std::string refused = checkUtf8Text(broker.user); !refused.empty()) {
      return configurationError(brokerSource, place + "its user name " + refused);
    }
    if (connect.password && !connect.username) {
      if (!broker.hasPassword) {
        return configurationError(credentials.passwordSource,
                                  "a password without a user name: set OSTREL_USERNAME too");
      }
      return configurationError(brokerSource,
                                place + "a password without a user name in " + brokerText(broker));
    }
    const auto longest =
        std::max(connect.username.value_or("").size(), connect.password.value_or("").size());
    if (longest > kMaxCredentialLength) {
      return configurationError(brokerSource, place + "its user information is longer than the " +
                                                  std::to_string(kMaxCredentialLength) +
                                                  " bytes an MQTT CONNECT carries");
    }
  }
  return Error();
}

// The variable that names `file`.
std::string_view variableOf(TlsFile file) {
  switch (file) {
    case TlsFile::kCa:
      return "OSTREL_TLS_CA";
    case TlsFile::kCert:
      return "OSTREL_TLS_CERT";
    case TlsFile::kKey:
      return "OSTREL_TLS_KEY";
    case TlsFile::kNone:
      break;
  }
  return "TLS";
}

// The TLS context for the TLS brokers, made once here so that a file that cannot be read or
// parsed is reported before any connection. Without a TLS broker no context is made and the
// files are not read.
Error attachTlsContext(SessionSettings& settings, const TlsVariables& variables) {
  const bool anyTls = std::any_of(settings.brokers.begin(), settings.brokers.end(), isTlsBroker);
  if (!anyTls) return Error();
  TlsFile failed = TlsFile::kNone;
  auto context =
      makeTlsContext({.ca = variables.ca, .cert = variables.cert, .key = variables.key}, &failed);
  if (!context) return configurationError(variableOf(failed), context.error().text());
  settings.tlsContext = std::move(*context);
  return Error();
}

}  // namespace

bool tlsBuilt() {
  return kHaveTls;
}

Result<std::vector<Url>> configuredBrokers(const EnvironmentLookup& environment,
                                           std::string_view builtInBrokers) {
  const auto named = environment("OSTREL_BROKER");
  return parseBrokerList(fromVariable(named) ? std::string_view(*named) : builtInBrokers,
                         brokerSource(named), tlsBuilt());
}

Result<SessionSettings> settingsFromEnvironment(const EnvironmentLookup& environment,
                                                std::string_view builtInBrokers) {
  SessionSettings settings;
  auto brokers = configuredBrokers(environment, builtInBrokers);
  if (!brokers) return std::unexpected(brokers.error());
  settings.brokers = std::move(*brokers);

  auto credentials = readCredentials(environment);
  if (!credentials) return std::unexpected(credentials.error());
  settings.username = credentials->username;
  settings.password = credentials->password;
  const std::string_view source = brokerSource(environment("OSTREL_BROKER"));
  if (Error error = checkCredentials(settings, *credentials, source); error.failed()) {
    return std::unexpected(error);
  }

  auto tls = readTlsVariables(environment);
  if (!tls) return std::unexpected(tls.error());
  if (Error error = attachTlsContext(settings, *tls); error.failed()) {
    return std::unexpected(error);
  }

  auto jitter = reconnectJitter(environment);
  if (!jitter) return std::unexpected(jitter.error());
  settings.reconnectJitter = *jitter;

  settings.proxy = {
      .allProxyLower = environment("all_proxy").value_or(""),
      .proxyUrl = firstNonEmpty(environment("ALL_PROXY"), environment("all_proxy")),
      .noProxy = firstNonEmpty(environment("NO_PROXY"), environment("no_proxy")),
  };
  return settings;
}

}  // namespace ostrel
