#include "session/proxy_route.h"

#include <cstdlib>

#include "session/no_proxy.h"

namespace ostrel {

std::optional<ProxySettings> proxySettingsFromUrl(std::string_view text) {
  auto url = parseUrl(text);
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

std::string firstNonEmpty(const char* first, const char* second) {
  if (first != nullptr && *first != '\0') return first;
  if (second != nullptr && *second != '\0') return second;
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

namespace {

// Read once per process, at the first open that needs them; the initialisation of a
// function-local static is guarded, so two threads that come together read them once.
const std::string& proxyUrlFromEnvironment() {
  static const std::string text = firstNonEmpty(std::getenv("ALL_PROXY"), std::getenv("all_proxy"));
  return text;
}

const std::string& noProxyFromEnvironment() {
  static const std::string text = firstNonEmpty(std::getenv("NO_PROXY"), std::getenv("no_proxy"));
  return text;
}

}  // namespace

Route routeFromEnvironment(std::string_view brokerHost) {
  const char* allProxyLower = std::getenv("all_proxy");
  if (allProxyLower == nullptr || *allProxyLower == '\0') return {RouteKind::kDirect, {}};
  const std::string& proxyUrl = proxyUrlFromEnvironment();
  // The no-proxy text is needed only when the proxy URL is usable.
  if (!proxySettingsFromUrl(proxyUrl)) return {RouteKind::kPlain, {}};
  return chooseRoute(allProxyLower, proxyUrl, noProxyFromEnvironment(), brokerHost);
}

Result<SocketPtr> openAlongRoute(NameLookups& lookups, const Route& route, const Url& broker,
                                 Clock::duration dialTimeout, Clock::time_point tryDeadline) {
  // The broker's name is still looked up by dialTcp itself.
  switch (route.kind) {
    case RouteKind::kDirect:
      return dialTcp(broker.host, broker.port, Clock::now() + dialTimeout);
    case RouteKind::kPlain:
      // No time limit of its own is asked for; the try's deadline keeps a connect that hangs
      // from holding the session for ever.
      return dialTcp(broker.host, broker.port, tryDeadline);
    case RouteKind::kProxied:
      return socks5Connect(lookups, route.proxy, broker.host, broker.port, tryDeadline);
  }
  return std::unexpected(Error("unknown route"));
}

}  // namespace ostrel
