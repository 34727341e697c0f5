#include "session/transport.h"

#include <vector>

#include "platform/dial.h"
#include "session/broker_list.h"
#include "session/proxy_route.h"

namespace ostrel {

Result<SocketPtr> openBrokerConnection(Resolver& resolver, const Url& broker,
                                       Clock::duration dialTimeout, Clock::time_point tryDeadline) {
  // Until the TLS stream carries the session, a TLS broker is never reached in the clear: the
  // CONNECT would show the password to anyone on the path.
  if (isTlsBroker(broker)) {
    return std::unexpected(Error("tls: " + brokerText(broker) + ": no TLS stream in this session"));
  }
  return openAlongRoute(resolver, routeFromEnvironment(broker.host), broker, dialTimeout,
                        tryDeadline);
}

BrokerListOpen openFirstBrokerConnection(Resolver& resolver, std::span<const Url> brokers,
                                         Clock::duration dialTimeout,
                                         Clock::time_point tryDeadline) {
  const RouteKind kind = routeFromEnvironment(brokers[0].host).kind;
  if (kind == RouteKind::kProxied) {
    // The proxy makes the connection to the broker; a race of proxied opens would only race
    // the proxy against itself.
    return {openBrokerConnection(resolver, brokers[0], dialTimeout, tryDeadline), 0, 1};
  }
  std::vector<DialTarget> targets{{brokers[0].host, brokers[0].port}};
  while (targets.size() < brokers.size() &&
         routeFromEnvironment(brokers[targets.size()].host).kind == kind) {
    targets.push_back({brokers[targets.size()].host, brokers[targets.size()].port});
  }
  const auto deadline = kind == RouteKind::kDirect ? Clock::now() + dialTimeout : tryDeadline;
  auto dialed = dialFirstOf(resolver, targets, deadline);
  if (!dialed) return {std::unexpected(std::move(dialed.error())), 0, targets.size()};
  return {std::move(dialed->socket), dialed->target, targets.size()};
}

}  // namespace ostrel
