#pragma once
// What the reporter sets of a session: the brokers, the client identifier, the credentials sent
// in the CONNECT and the TLS context for the TLS brokers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace ostrel {

class TlsContext;

struct SessionSettings {
  // Tried in this order at every establishment.
  std::vector<Url> brokers;
  std::string clientId;
  // The user name and password for every broker; when absent, a broker URL's own user
  // information is used (see connectCredentials, session/connect_credentials.h).
  std::optional<std::string> username;
  std::optional<std::string> password;  // never to be written to a log or an error text
  // Made once at start-up when a broker is a TLS URL; empty otherwise.
  std::shared_ptr<const TlsContext> tlsContext;
  // Called on the session's thread right after each reconnection is accepted (not after the
  // first connection), once publications can go out on it; must return at once. Empty: none.
  std::function<void()> reconnected;

  // Adds a broker address: ":port" gets "127.0.0.1" in front, an address without "://" gets
  // "tcp://"; an address that does not parse as a URL is not added.
  void addBroker(std::string_view address);
};

}  // namespace ostrel
