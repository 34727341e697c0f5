#include "session/environment_settings.h"

#include <algorithm>

#include "platform/credentials.h"
#include "platform/tls_file_variables.h"
#include "session/broker_list.h"
#include "session/connect_credentials.h"

#ifdef OSTREL_HAVE_TLS
#include "platform/tls.h"
#endif

namespace ostrel {

namespace {

// Every broker's CONNECT either carries no password or carries it with a user name, and its
// credentials fit an MQTT string.
Error checkCredentials(const SessionSettings& settings, const Credentials& credentials,
                       std::string_view brokerSource) {
  for (std::size_t i = 0; i < settings.brokers.size(); ++i) {
    const Url& broker = settings.brokers[i];
    const ConnectCredentials connect = connectCredentials(settings, broker);
    const std::string place = std::string(brokerSource) + " broker " + std::to_string(i + 1);
    if (connect.password && !connect.username) {
      if (credentials.password) {
        return Error(credentials.passwordSource +
                     " gives a password without a user name: set OSTREL_USERNAME too");
      }
      return Error(place + ": a password without a user name in " + brokerText(broker));
    }
    const auto longest =
        std::max(connect.username.value_or("").size(), connect.password.value_or("").size());
    if (longest > kMaxCredentialLength) {
      return Error(place + ": its user information is longer than the " +
                   std::to_string(kMaxCredentialLength) + " bytes an MQTT CONNECT carries");
    }
  }
  return Error();
}

// The TLS context for the TLS brokers, made once here so that a file that cannot be read or
// parsed is reported before any connection.
Error attachTlsContext(SessionSettings& settings, const TlsVariables& variables) {
  const bool anyTls = std::any_of(settings.brokers.begin(), settings.brokers.end(), isTlsBroker);
  if (!anyTls) return Error();
#ifdef OSTREL_HAVE_TLS
  auto context = makeTlsContext({.ca = variables.ca, .cert = variables.cert, .key = variables.key});
  if (!context) {
    return Error("TLS files (OSTREL_TLS_CA, OSTREL_TLS_CERT, OSTREL_TLS_KEY): " +
                 context.error().text());
  }
  settings.tlsContext = std::move(*context);
  return Error();
#else
  (void)variables;
  // parseBrokerList has refused TLS brokers already in a build without TLS.
  return Error("this ostrel was built without TLS");
#endif
}

}  // namespace

bool tlsBuilt() {
#ifdef OSTREL_HAVE_TLS
  return true;
#else
  return false;
#endif
}

Result<SessionSettings> settingsFromEnvironment(const EnvironmentLookup& environment,
                                                std::string_view builtInBrokers) {
  SessionSettings settings;
  const auto named = environment("OSTREL_BROKER");
  const bool fromVariable = named && !named->empty();
  const std::string_view source = fromVariable ? "OSTREL_BROKER" : "the built-in broker list";
  auto brokers =
      parseBrokerList(fromVariable ? std::string_view(*named) : builtInBrokers, source, tlsBuilt());
  if (!brokers) return std::unexpected(brokers.error());
  settings.brokers = std::move(*brokers);

  auto credentials = readCredentials(environment);
  if (!credentials) return std::unexpected(credentials.error());
  settings.username = credentials->username;
  settings.password = credentials->password;
  if (Error error = checkCredentials(settings, *credentials, source); error.failed()) {
    return std::unexpected(error);
  }

  auto tls = readTlsVariables(environment);
  if (!tls) return std::unexpected(tls.error());
  if (Error error = attachTlsContext(settings, *tls); error.failed()) {
    return std::unexpected(error);
  }
  return settings;
}

}  // namespace ostrel
