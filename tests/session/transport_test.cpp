// The route an open to the broker takes, from the proxy variables, and the open along it.

#include "session/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/resolver.h"
#include "session/proxy_route.h"
#include "support/dropping_port.h"
#include "support/fake_proxy.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeProxy;
using testing::ProxyStep;

// One variable unset (nullptr) or set to a value.
struct RouteCase {
  const char* name;
  const char* all_proxy;
  const char* ALL_PROXY;
  const char* NO_PROXY;
  const char* no_proxy;
  const char* brokerHost;
  RouteKind kind;
  ProxySettings proxy;  // when proxied
};

const SocksCredentials kUserSecret{"user", "secret"};

const RouteCase kRouteCases[] = {
    {"nothing_set", nullptr, nullptr, nullptr, nullptr, "localhost", RouteKind::kDirect, {}},
    {"ALL_PROXY_alone",
     nullptr,
     "socks5://192.0.2.1:1080",
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kDirect,
     {}},
    {"all_proxy_empty",
     "",
     "socks5://192.0.2.1:1080",
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kDirect,
     {}},
    {"NO_PROXY_alone",
     nullptr,
     nullptr,
     "localhost",
     "localhost",
     "localhost",
     RouteKind::kDirect,
     {}},
    {"all_proxy",
     "socks5://192.0.2.1:1081",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1081", std::nullopt}},
    {"ALL_PROXY_wins",
     "socks5://192.0.2.1:1081",
     "socks5://192.0.2.2:1082",
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.2", "1082", std::nullopt}},
    {"ALL_PROXY_empty",
     "socks5://192.0.2.1:1081",
     "",
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1081", std::nullopt}},
    {"ALL_PROXY_other_scheme",
     "socks5://192.0.2.1:1081",
     "http://192.0.2.2:3128",
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kPlain,
     {}},
    {"no_scheme", "127.0.0.1:1080", nullptr, nullptr, nullptr, "localhost", RouteKind::kPlain, {}},
    {"http_scheme",
     "http://proxy:3128",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kPlain,
     {}},
    {"socks4_scheme",
     "socks4://proxy:1080",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kPlain,
     {}},
    {"unparsable_url",
     "socks5://[::1:1080",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kPlain,
     {}},
    {"scheme_in_capitals_no_port",
     "SOCKS5://192.0.2.1",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", std::nullopt}},
    {"socks5h",
     "socks5h://proxy.example:1081",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"proxy.example", "1081", std::nullopt}},
    {"ipv6_proxy",
     "socks5://[2001:db8::1]:1081",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"2001:db8::1", "1081", std::nullopt}},
    {"empty_proxy_host",
     "socks5://:1081",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"127.0.0.1", "1081", std::nullopt}},
    {"credentials",
     "socks5://user:secret@192.0.2.1",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", kUserSecret}},
    {"credentials_percent_decoded",
     "socks5://us%65r:p%40ss%3Aw%20rd@192.0.2.1",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", SocksCredentials{"user", "p@ss:w rd"}}},
    {"user_without_password",
     "socks5://user@192.0.2.1",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", SocksCredentials{"user", ""}}},
    {"empty_user_information",
     "socks5://@192.0.2.1",
     nullptr,
     nullptr,
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", SocksCredentials{"", ""}}},
    {"NO_PROXY_exempts",
     "socks5://192.0.2.1",
     nullptr,
     "localhost",
     nullptr,
     "localhost",
     RouteKind::kPlain,
     {}},
    {"no_proxy_exempts",
     "socks5://192.0.2.1",
     nullptr,
     nullptr,
     "localhost",
     "localhost",
     RouteKind::kPlain,
     {}},
    {"NO_PROXY_empty",
     "socks5://192.0.2.1",
     nullptr,
     "",
     "localhost",
     "localhost",
     RouteKind::kPlain,
     {}},
    {"NO_PROXY_wins",
     "socks5://192.0.2.1",
     nullptr,
     "other",
     "localhost",
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", std::nullopt}},
    {"NO_PROXY_other_host",
     "socks5://192.0.2.1",
     nullptr,
     "broker.example",
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", std::nullopt}},
    {"NO_PROXY_with_port",
     "socks5://192.0.2.1",
     nullptr,
     "localhost:1883",
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", std::nullopt}},
    {"NO_PROXY_star",
     "socks5://192.0.2.1",
     nullptr,
     "*",
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", std::nullopt}},
    {"NO_PROXY_network_ip_broker",
     "socks5://192.0.2.1",
     nullptr,
     "10.0.0.0/8",
     nullptr,
     "10.1.2.3",
     RouteKind::kPlain,
     {}},
    {"NO_PROXY_network_named_broker",
     "socks5://192.0.2.1",
     nullptr,
     "10.0.0.0/8",
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", std::nullopt}},
    {"NO_PROXY_other_case",
     "socks5://192.0.2.1",
     nullptr,
     "LocalHost",
     nullptr,
     "localhost",
     RouteKind::kProxied,
     {"192.0.2.1", "1080", std::nullopt}},
    {"NO_PROXY_with_unusable_proxy_url",
     "http://proxy:3128",
     nullptr,
     "other",
     nullptr,
     "localhost",
     RouteKind::kPlain,
     {}},
};

class RouteChoice : public ::testing::TestWithParam<RouteCase> {};

std::optional<std::string> variable(const char* value) {
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

TEST_P(RouteChoice, FollowsTheVariables) {
  const RouteCase& c = GetParam();
  const Route route =
      chooseRoute(c.all_proxy == nullptr ? "" : c.all_proxy,
                  firstNonEmpty(variable(c.ALL_PROXY), variable(c.all_proxy)),
                  firstNonEmpty(variable(c.NO_PROXY), variable(c.no_proxy)), c.brokerHost);
  EXPECT_EQ(route.kind, c.kind);
  if (c.kind == RouteKind::kProxied) {
    EXPECT_EQ(route.proxy.host, c.proxy.host);
    EXPECT_EQ(route.proxy.port, c.proxy.port);
    ASSERT_EQ(route.proxy.credentials.has_value(), c.proxy.credentials.has_value());
    if (c.proxy.credentials) {
      EXPECT_EQ(route.proxy.credentials->user, c.proxy.credentials->user);
      EXPECT_EQ(route.proxy.credentials->password, c.proxy.credentials->password);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variables, RouteChoice, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

Url brokerAt(std::string host, std::uint16_t port) {
  Url url;
  url.scheme = "tcp";
  url.host = std::move(host);
  url.port = std::to_string(port);
  return url;
}

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

TEST(OpenAlongRoute, DirectAndPlainReachTheBroker) {
  Resolver resolver;
  for (const RouteKind kind : {RouteKind::kDirect, RouteKind::kPlain}) {
    FakeProxy broker({});  // a listener that records what it is sent
    auto opened = openAlongRoute(resolver, {kind, {}}, brokerAt("127.0.0.1", broker.port()), 5s,
                                 Clock::now() + 5s);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_FALSE((*opened)->writeAll(kHello).failed());
    opened->reset();
    EXPECT_EQ(broker.received(), kHello);
  }
}

TEST(OpenAlongRoute, ProxiedAsksTheProxyForTheBroker) {
  Resolver resolver;
  const Bytes request = {5, 1, 0, 1, 127, 0, 0, 1, 7, 91};
  FakeProxy proxy({ProxyStep::read(3), ProxyStep::send({5, 0}), ProxyStep::read(request.size()),
                   ProxyStep::send({5, 0, 0, 1, 127, 0, 0, 1, 0, 1})});
  const Route route{RouteKind::kProxied, {"127.0.0.1", std::to_string(proxy.port()), {}}};
  auto opened = openAlongRoute(resolver, route, brokerAt("127.0.0.1", 1883), 5s, Clock::now() + 5s);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_FALSE((*opened)->writeAll(kHello).failed());
  opened->reset();
  Bytes expected = {5, 1, 0};
  expected.insert(expected.end(), request.begin(), request.end());
  expected.insert(expected.end(), kHello.begin(), kHello.end());
  EXPECT_EQ(proxy.received(), expected);
}

TEST(OpenAlongRoute, FailuresOfDirectAndPlainOpensAreTheSocketLayersText) {
  Resolver resolver;
  testing::RefusingPort refusing;
  const std::string endpoint = "127.0.0.1:" + std::to_string(refusing.port());
  for (const RouteKind kind : {RouteKind::kDirect, RouteKind::kPlain}) {
    auto opened = openAlongRoute(resolver, {kind, {}}, brokerAt("127.0.0.1", refusing.port()), 5s,
                                 Clock::now() + 5s);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "dial tcp " + endpoint + ": connection refused");
  }
}

TEST(OpenAlongRoute, HangingConnectsEndAtTheirBound) {
  Resolver resolver;
  testing::DroppingPort full;
  struct {
    RouteKind kind;
    Clock::duration dialTimeout;
    Clock::duration untilTryDeadline;
  } cases[] = {
      {RouteKind::kDirect, 300ms, 1h},  // the dial time-out bounds a direct open
      {RouteKind::kPlain, 1h, 300ms},   // the try's deadline bounds a plain open
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto opened = openAlongRoute(resolver, {c.kind, {}}, brokerAt("127.0.0.1", full.port()),
                                 c.dialTimeout, start + c.untilTryDeadline);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().text().ends_with("i/o timeout")) << opened.error().text();
    EXPECT_GE(Clock::now() - start, 300ms);
  }
}

}  // namespace
}  // namespace ostrel
