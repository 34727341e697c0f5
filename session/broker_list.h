#pragma once
// The brokers the daemon is pointed at: a comma-separated list of broker URLs, as OSTREL_BROKER
// or the build's default names them, and the text that shows one without its password.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/url.h"

namespace ostrel {

// Whether `broker` (a URL of the list, its scheme lower-cased) is reached over TLS: ssl://,
// tls:// and mqtts://.
bool isTlsBroker(const Url& broker);

// Parses `list`: broker URLs separated by commas, blanks around each ignored. Schemes tcp:// and
// mqtt:// (port 1883 when none is given) and ssl://, tls:// and mqtts:// (port 8883); a host
// name, an IPv4 address or a bracketed IPv6 address; user information allowed, nothing after
// the authority but a lone "/". Every URL comes back with its port set. A list that is empty
// or blank fails, as does an entry that does not parse, has another scheme, no host or a port
// outside 1 to 65535, and a TLS URL when `tlsBuilt` is false. The error text starts with
// `source` and the entry's place in the list and never holds a password.
Result<std::vector<Url>> parseBrokerList(std::string_view list, std::string_view source,
                                         bool tlsBuilt);

// scheme "://" [ user [ ":****" ] "@" ] host ":" port: the broker as --version and error texts
// show it, a password masked.
std::string brokerText(const Url& broker);

}  // namespace ostrel
