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
// outside 1 to 65535, an entry whose '@' stands after the end of its host (a '/', '?' or '#'
// of the user information not percent-encoded), and a TLS URL when `tlsBuilt` is false. The
// error is a configuration error of `source` whose reason starts with the entry's place in the
// list ("OSTREL_BROKER: broker 2: ..."); it never shows anything of an entry's user information
// nor of what stands before the entry's last '@'.
Result<std::vector<Url>> parseBrokerList(std::string_view list, std::string_view source,
                                         bool tlsBuilt);

// scheme "://" [ user [ ":****" ] "@" ] host ":" port: the broker as --version and error texts
// show it, a password masked, the user name percent-encoded as the list would hold it (a ':',
// '@', '/', ',', '%', a blank or a byte outside ASCII as %XX).
std::string brokerText(const Url& broker);

}  // namespace ostrel
