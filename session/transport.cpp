#include "session/transport.h"

#include "session/broker_list.h"
#include "session/proxy_route.h"

namespace ostrel {

Result<StreamPtr> openBrokerConnection(Resolver& resolver, const Url& broker,
                                       const std::shared_ptr<const TlsContext>& tls,
                                       Clock::duration dialTimeout, Clock::time_point tryDeadline) {
  auto opened =
      openAlongRoute(resolver, routeFromEnvironment(broker.host), broker, dialTimeout, tryDeadline);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!isTlsBroker(broker)) return StreamPtr(std::move(*opened));
  if (!tls) return std::unexpected(Error("tls: no TLS configuration"));
  // The TCP socket, direct or tunnelled, has had no other owner yet: its descriptor now
  // carries TLS.
  return startTls(tls, (*opened)->release(), broker.host, tryDeadline);
}

}  // namespace ostrel
