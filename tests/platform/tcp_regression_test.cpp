// Regressions found by fuzzing the paths from the environment to the socket layer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/dial.h"
#include "platform/resolver.h"
#include "platform/tcp.h"
#include "platform/url.h"
#include "support/fake_broker.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A proxy URL may carry a NUL byte in its host as "%00"; the host is then resolved as a whole,
// which no name can match, and never as the part before the NUL.
TEST(DialTcpRegression, AHostWithANulByteIsNotCutShortAtIt) {
  Resolver resolver;
  testing::FakeBroker listener([](testing::FakeConnection&) {});
  const auto proxy = parseUrl("socks5://127.0.0.1%00.example:1080");
  ASSERT_TRUE(proxy.has_value());
  ASSERT_EQ(proxy->host, std::string("127.0.0.1\0.example", 18));

  for (const auto& deadline :
       {std::optional<Clock::time_point>(Clock::now() + 5s), std::optional<Clock::time_point>()}) {
    const auto socket = dialTcp(resolver, proxy->host, std::to_string(listener.port()), deadline);
    EXPECT_FALSE(socket.has_value()) << "connected to " << (*socket)->remoteAddress();
  }
}

}  // namespace
}  // namespace ostrel
