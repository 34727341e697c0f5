#pragma once
// What the reporter sets of a session: the brokers, the client identifier, the credentials sent
// in the CONNECT, the TLS context for the TLS brokers, the status topic and the announcements of
// each connection, the observer of the connection's life (its reconnections among them), a hook
// for the first connection's tries, and the spread of the reconnections.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"
#include "session/session_observer.h"

namespace ostrel {

class TlsContext;

// The payloads of the status topic: published on each connection, and the will.
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";

// A message published retained at QoS 0.
struct RetainedMessage {
  std::string topic;
  std::string payload;
};

// The proxy variables as start-up read them; the route of each open follows from them and the
// broker's host (session/proxy_route.h).
struct ProxyVariables {
  std::string allProxyLower;  // all_proxy: set and not empty, the proxy is on
  std::string proxyUrl;       // the first of ALL_PROXY and all_proxy that is set and not empty
  std::string noProxy;        // the first of NO_PROXY and no_proxy that is set and not empty
};

struct SessionSettings {
  // Tried in this order at every establishment.
  std::vector<Url> brokers;
  std::string clientId;
  // The user name and password for the brokers whose URL has no user information, and the
  // password for a URL's user without one (see connectCredentials, session/connect_credentials.h).
  std::optional<std::string> username;
  std::optional<std::string> password;  // never to be written to a log or an error text
  // Made once at start-up when a broker is a TLS URL; empty otherwise.
  std::shared_ptr<const TlsContext> tlsContext;
  // The share of each reconnection pause drawn at random, from 0 (none) to 1
  // (session/reconnect_jitter.h).
  double reconnectJitter = 0;
  // When set, called on the session's thread as each try of the first establishment attempt
  // starts, with the longest that try may take: for a caller that tells a service manager
  // its start-up goes on. Tries of later attempts (reconnections) do not call it.
  std::function<void(std::chrono::milliseconds longest)> beforeFirstTry;
  // The host's status, when not empty: every CONNECT carries a will on this topic ("offline",
  // QoS 1, retained), and every accepted connection publishes "online" on it, retained at QoS
  // 0, before any other publication goes out on it.
  std::string statusTopic;
  // Published after "online" on every accepted connection, in this order, before any other
  // publication goes out on it (the host's announcements, such as discovery configs).
  std::vector<RetainedMessage> announcements;
  SessionObserver observer;
  ProxyVariables proxy;

  // Adds a broker address: ":port" gets "127.0.0.1" in front, an address without "://" gets
  // "tcp://"; an address that does not parse as a URL is not added.
  void addBroker(std::string_view address);
};

}  // namespace ostrel
