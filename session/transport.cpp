/*
 * Opens connections to brokers, routed by the proxy variables and wrapped in TLS where the
 * broker's URL asks for it. openBrokerConnection does both steps for one broker.
 * openFirstBrokerConnection races the leading brokers of a list and hands back a bare socket, on
 * which brokerStream can still start TLS.
 */
#include "session/transport.h"

#include <vector>

#include "platform/dial.h"
#include "session/broker_list.h"
#include "session/proxy_route.h"

namespace ostrel {

Result<SocketPtr> openBrokerSocket(Resolver& resolver, const Url& broker,
                                   const ProxyVariables& proxy, Clock::duration dialTimeout,
                                   Clock::time_point tryDeadline) {
  return openAlongRoute(resolver, routeFor(proxy, broker.host), broker, dialTimeout, tryDeadline);
}

Result<StreamPtr> brokerStream(SocketPtr socket, const Url& broker,
                               const std::shared_ptr<const TlsContext>& tls,
                               Clock::time_point tryDeadline) {
  if (!isTlsBroker(broker)) return StreamPtr(std::move(socket));
  // Checked before release(), while the socket still owns its descriptor.
  if (!tls) return std::unexpected(Error("tls: no TLS configuration"));
  // The TCP socket, direct, raced or tunnelled, has had no other owner yet: its descriptor now
  // carries TLS.
  return startTls(tls, socket->release(), broker.host, tryDeadline);
}

Result<StreamPtr> openBrokerConnection(Resolver& resolver, const Url& broker,
                                       const std::shared_ptr<const TlsContext>& tls,
                                       const ProxyVariables& proxy, Clock::duration dialTimeout,
                                       Clock::time_point tryDeadline) {
  auto opened = openBrokerSocket(resolver, broker, proxy, dialTimeout, tryDeadline);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The deadline is the one the open was given, so time spent connecting is taken from the TLS
  // handshake.
  return brokerStream(std::move(*opened), broker, tls, tryDeadline);
}

// `brokers` must not be empty, since the first entry is read unchecked and its route decides how
// the rest are treated.
BrokerListOpen openFirstBrokerConnection(Resolver& resolver, std::span<const Url> brokers,
                                         const ProxyVariables& proxy, Clock::duration dialTimeout,
                                         Clock::time_point tryDeadline) {
  const RouteKind kind = routeFor(proxy, brokers[0].host).kind;
  if (kind == RouteKind::kProxied) {
    // The proxy makes the connection to the broker; a race of proxied opens would only race
    // the proxy against itself.
    auto opened = openBrokerSocket(resolver, brokers[0], proxy, dialTimeout, tryDeadline);
    // The error is needed twice, as the result and as the one recorded failure, so it is copied,
    // not moved.
    if (!opened) return {std::unexpected(opened.error()), 0, 1, {opened.error()}};
    return {std::move(opened), 0, 1, {}};
  }
  std::vector<DialTarget> targets{{brokers[0].host, brokers[0].port}};
  // Stops at the first broker whose route differs, because one race has one deadline rule. With
  // hosts a and b plain and c proxied, a and b are raced and the count returned is 2. Targets stay
  // a prefix of `brokers`, so a position in one is the same position in the other.
  while (targets.size() < brokers.size() &&
         routeFor(proxy, brokers[targets.size()].host).kind == kind) {
    targets.push_back({brokers[targets.size()].host, brokers[targets.size()].port});
  }
  // Computed once, so all targets share one limit, not one each.
  const auto deadline = kind == RouteKind::kDirect ? Clock::now() + dialTimeout : tryDeadline;
  std::vector<Error> failures;
  auto dialed = dialFirstOf(resolver, targets, deadline, &failures);
  if (!dialed) {
    return {std::unexpected(std::move(dialed.error())), 0, targets.size(), std::move(failures)};
  }
  return {std::move(dialed->socket), dialed->target, targets.size(), {}};
}

}  // namespace ostrel
