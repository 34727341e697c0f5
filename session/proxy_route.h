#pragma once
// Which way an open to the broker takes, as the proxy variables decide it, and the open along
// that way.
//
//   direct   all_proxy (lower case) unset or empty: the broker, bounded by the dial time-out
//   plain    a proxy URL that does not parse or names neither socks5 nor socks5h, or a broker
//            host exempt by the no-proxy list: the broker, bounded by the try's deadline
//   proxied  the broker through the SOCKS5 proxy, bounded by the try's deadline

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/resolver.h"
#include "platform/tcp.h"
#include "platform/url.h"
#include "session/session_settings.h"
#include "session/socks5.h"

namespace ostrel {

enum class RouteKind { kDirect, kPlain, kProxied };

struct Route {
  RouteKind kind = RouteKind::kDirect;
  ProxySettings proxy;  // for kProxied only
};

// The proxy settings a proxy URL gives: its host (127.0.0.1 when empty) and port (1080 when
// none), and credentials, percent-decoded, when it has user information. None when the URL
// does not parse or its scheme is neither socks5 nor socks5h.
std::optional<ProxySettings> proxySettingsFromUrl(std::string_view text);

// The value of the first of two variables that is set and not empty.
std::string firstNonEmpty(const std::optional<std::string>& first,
                          const std::optional<std::string>& second);

// The route of one open from the values it depends on: all_proxy (lower case), the proxy
// URL (first non-empty of ALL_PROXY, all_proxy), the no-proxy text (first non-empty of
// NO_PROXY, no_proxy) and the broker's host (without brackets).
Route chooseRoute(std::string_view allProxyLower, std::string_view proxyUrlText,
                  std::string_view noProxyText, std::string_view brokerHost);

// The same choice made from the proxy variables read at start-up.
Route routeFor(const ProxyVariables& proxy, std::string_view brokerHost);

// Opens the connection to `broker` along `route`, resolving names through `resolver`. A direct open
// is bounded by now + `dialTimeout`; a plain or proxied one by `tryDeadline`. A proxied socket is
// handed back with `tryDeadline` still set on it.
Result<SocketPtr> openAlongRoute(Resolver& resolver, const Route& route, const Url& broker,
                                 Clock::duration dialTimeout, Clock::time_point tryDeadline);

}  // namespace ostrel
