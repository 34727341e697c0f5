#include "session/transport.h"

#include "session/proxy_route.h"

namespace ostrel {

Result<SocketPtr> openBrokerConnection(Resolver& resolver, const Url& broker,
                                       Clock::duration dialTimeout, Clock::time_point tryDeadline) {
  return openAlongRoute(resolver, routeFromEnvironment(broker.host), broker, dialTimeout,
                        tryDeadline);
}

}  // namespace ostrel
