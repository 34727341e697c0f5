#include "session/transport.h"

#include "session/proxy_route.h"

namespace ostrel {

Result<SocketPtr> openBrokerConnection(NameLookups& lookups, const Url& broker,
                                       Clock::duration dialTimeout, Clock::time_point tryDeadline) {
  return openAlongRoute(lookups, routeFromEnvironment(broker.host), broker, dialTimeout,
                        tryDeadline);
}

}  // namespace ostrel
