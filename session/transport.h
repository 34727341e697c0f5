#pragma once
// Opening the TCP connection to a broker: directly, or along the route the environment names.

#include <chrono>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/tcp.h"
#include "platform/url.h"
#include "session/name_lookups.h"

namespace ostrel {

// Opens the connection to `broker` for one try, its names looked up through `lookups`. A
// direct open is bounded by `dialTimeout` from its own start; `tryDeadline` is the try's
// deadline, taken before the open.
Result<SocketPtr> openBrokerConnection(NameLookups& lookups, const Url& broker,
                                       Clock::duration dialTimeout, Clock::time_point tryDeadline);

}  // namespace ostrel
