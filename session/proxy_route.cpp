/*
 * Picks one of three ways to open a TCP connection to the broker and then opens it. routeFor
 * unpacks the start-up variables for chooseRoute, which parses the proxy URL through
 * proxySettingsFromUrl, and openAlongRoute acts on the resulting Route. The choice depends on its
 * arguments alone, so equal inputs give equal routes.
 */
#include "session/proxy_route.h"

#include "platform/dial.h"
#include "session/no_proxy.h"

namespace ostrel {

std::optional<ProxySettings> proxySettingsFromUrl(std::string_view text) {
  auto url = parseUrl(text);
  // socks5 and socks5h give the same settings: the scheme is checked here and not kept.
  if (!url || (url->scheme != "socks5" && url->scheme != "socks5h")) return std::nullopt;
  ProxySettings settings;
  settings.host = url->host.empty() ? "127.0.0.1" : std::move(url->host);
  settings.port = url->port.empty() ? "1080" : std::move(url->port);
  if (url->hasUserInfo) {
    settings.credentials =
        SocksCredentials{std::move(url->user), url->hasPassword ? std::move(url->password) : ""};
  }
  return settings;
}

std::string firstNonEmpty(const std::optional<std::string>& first,
                          const std::optional<std::string>& second) {
  if (first && !first->empty()) return *first;
  if (second && !second->empty()) return *second;
  return {};
}

Route chooseRoute(std::string_view allProxyLower, std::string_view proxyUrlText,
                  std::string_view noProxyText, std::string_view brokerHost) {
  if (allProxyLower.empty()) return {RouteKind::kDirect, {}};
  auto settings = proxySettingsFromUrl(proxyUrlText);
  if (!settings) return {RouteKind::kPlain, {}};
  if (!noProxyText.empty() && NoProxyList(noProxyText).exempts(brokerHost)) {
    return {RouteKind::kPlain, {}};
  }
  return {RouteKind::kProxied, std::move(*settings)};
}

Route routeFor(const ProxyVariables& proxy, std::string_view brokerHost) {
  return chooseRoute(proxy.allProxyLower, proxy.proxyUrl, proxy.noProxy, brokerHost);
}

Result<SocketPtr> openAlongRoute(Resolver& resolver, const Route& route, const Url& broker,
                                 Clock::duration dialTimeout, Clock::time_point tryDeadline) {
  switch (route.kind) {
    case RouteKind::kDirect:
      // The limit runs from this call and tryDeadline plays no part in it.
      return dialTcp(resolver, broker.host, broker.port, Clock::now() + dialTimeout);
    case RouteKind::kPlain:
      // No time limit of its own is asked for; the try's deadline keeps a connect that hangs
      // from holding the session for ever.
      return dialTcp(resolver, broker.host, broker.port, tryDeadline);
    case RouteKind::kProxied:
      return socks5Connect(resolver, route.proxy, broker.host, broker.port, tryDeadline);
  }
  // Every enumerator returns above, so only a value outside the enumeration gets here.
  return std::unexpected(Error("unknown route"));
}

}  // namespace ostrel
