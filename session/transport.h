#pragma once
// Opening the connection to a broker: TCP directly or along the route the environment names,
// and TLS over it when the broker's URL asks for TLS (ssl://, tls://, mqtts://).

#include <chrono>
#include <memory>

#include "platform/byte_stream.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/resolver.h"
#include "platform/tls.h"
#include "platform/url.h"

namespace ostrel {

// Opens the connection to `broker` for one try, resolving names through `resolver`. A direct open
// is bounded by `dialTimeout` from its own start; `tryDeadline` is the try's deadline, taken before
// the open, and bounds the TLS handshake too, which verifies the broker for the URL's host with
// `tls` (a TLS broker without a context fails).
Result<StreamPtr> openBrokerConnection(Resolver& resolver, const Url& broker,
                                       const std::shared_ptr<const TlsContext>& tls,
                                       Clock::duration dialTimeout, Clock::time_point tryDeadline);

}  // namespace ostrel
