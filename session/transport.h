#pragma once
// Opening the connection to a broker: TCP directly or along the route the proxy variables name,
// and TLS over it when the broker's URL asks for TLS (ssl://, tls://, mqtts://).

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/resolver.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "platform/url.h"
#include "session/session_settings.h"

namespace ostrel {

// The TCP connection to `broker`, directly or along the route the proxy variables name, bounded
// as openBrokerConnection bounds it; never TLS, whatever the URL's scheme.
Result<SocketPtr> openBrokerSocket(Resolver& resolver, const Url& broker,
                                   const ProxyVariables& proxy, Clock::duration dialTimeout,
                                   Clock::time_point tryDeadline);

// Opens the connection to `broker` for one try, resolving names through `resolver`. A direct open
// is bounded by `dialTimeout` from its own start; `tryDeadline` is the try's deadline, taken before
// the open, and bounds the TLS handshake too, which verifies the broker for the URL's host with
// `tls` (a TLS broker without a context fails).
Result<StreamPtr> openBrokerConnection(Resolver& resolver, const Url& broker,
                                       const std::shared_ptr<const TlsContext>& tls,
                                       const ProxyVariables& proxy, Clock::duration dialTimeout,
                                       Clock::time_point tryDeadline);

// The connection to `broker`, just opened over `socket`: TLS over it, verifying the broker for the
// URL's host with `tls` within `tryDeadline`, when the URL asks for TLS; else the socket itself.
Result<StreamPtr> brokerStream(SocketPtr socket, const Url& broker,
                               const std::shared_ptr<const TlsContext>& tls,
                               Clock::time_point tryDeadline);

// What one try's TCP open of a list of brokers made: the connection and the broker it reaches, or
// the failure; and how many brokers from the front of the list it covered. TLS, where a broker
// asks for it, is for brokerStream to start.
struct BrokerListOpen {
  Result<SocketPtr> opened;
  std::size_t broker = 0;  // of the list, when opened
  std::size_t covered = 1;
  std::vector<Error> failures;  // when not opened: each covered broker's own, in list order
};

// Opens the connection for one try to the first of `brokers` (not empty) that answers. The
// brokers from the front of the list that take the route of the first one, direct or plain, are
// raced as the addresses of one host are (platform/dial.h), in list order, bounded as
// openBrokerConnection bounds one; a proxied first broker is opened alone, through the proxy.
BrokerListOpen openFirstBrokerConnection(Resolver& resolver, std::span<const Url> brokers,
                                         const ProxyVariables& proxy, Clock::duration dialTimeout,
                                         Clock::time_point tryDeadline);

}  // namespace ostrel
