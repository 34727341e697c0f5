#pragma once
// Opening the TCP connection to a broker: directly, or along the route the environment names.

#include <chrono>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/resolver.h"
#include "platform/tcp.h"
#include "platform/url.h"

namespace ostrel {

// Opens the connection to `broker` for one try, resolving names through `resolver`. A direct open
// is bounded by `dialTimeout` from its own start; `tryDeadline` is the try's deadline, taken before
// the open.
Result<SocketPtr> openBrokerConnection(Resolver& resolver, const Url& broker,
                                       Clock::duration dialTimeout, Clock::time_point tryDeadline);

}  // namespace ostrel
