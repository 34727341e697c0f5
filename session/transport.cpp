#include "session/transport.h"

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

}  // namespace ostrel
