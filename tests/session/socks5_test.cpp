// The SOCKS5 exchange against fake proxies that answer one way each.

#include "session/socks5.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "platform/resolver.h"
#include "support/fake_proxy.h"

namespace ostrel {
namespace {

using testing::Bytes;
using testing::FakeProxy;
using testing::ProxyScript;
using testing::ProxyStep;

// Checks the client side of a SOCKS5 handshake from both ends: the bytes the proxy received and
// the connection or error the caller gets back. A table pairs scripted proxy steps with the
// expected wire bytes and the expected end of the error, and one parameterized test runs it.
// Separate tests pin complete error texts, the deadline during and after the handshake, and how
// addresses are printed. Scripts and expectations share the byte constants, so a change in the
// length of one also calls for new read counts in the scripts. A proxy must exist before the
// connect, since its port goes into the settings.
constexpr char kPassword[] = "s3cret!pw";
const SocksCredentials kCredentials{"user", kPassword};

// Joins the pieces of a message so that an expected record reads in wire order. The left side is
// taken by value and extended, which leaves the shared constants untouched in sums such as
// kGreeting + kRequest.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Yields the characters without a terminating zero, because the protocol puts a length byte before
// a string: "user" goes out as 4 and then four bytes.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Version 5, a count of one method, and method 0, which is no authentication. These three bytes
// are what S::read(3) waits for.
const Bytes kGreeting = {5, 1, 0};
// The count is two here: method 2, username and password, is offered beside method 0. The greeting
// grows to four bytes, hence S::read(4).
const Bytes kGreetingWithCredentials = {5, 2, 0, 2};
// The leading 1 is the version of the username/password exchange, not of SOCKS. The 4 and the 9
// are the lengths of the user and the password and must change with them. The whole is 1 + 1 + 4 +
// 1 + 9 = 16 bytes.
const Bytes kAuthentication = Bytes{1, 4} + text("user") + Bytes{9} + text(kPassword);
// CONNECT to localhost:1883.
const Bytes kRequest = Bytes{5, 1, 0, 3, 9} + text("localhost") + Bytes{7, 91};
// Address type 1 means that four address bytes and two port bytes follow the four-byte header, ten
// bytes in all. The client has to consume all ten before the stream belongs to the broker.
const Bytes kGranted = {5, 0, 0, 1, 192, 0, 2, 7, 0x12, 0x34};
// Sent by the proxies right after a granted reply: the first byte relayed from the broker.
constexpr std::uint8_t kFromBroker = 0xAB;

// One row of the table: the input of a connect, the proxy's behaviour, and the outcome seen from
// both sides.
struct SocksCase {
  // Only a pointer is kept, so the characters must outlive the row: a literal, or a string with
  // static storage.
  const char* name;
  // Without a value the client offers method 0 alone. An empty user or password still counts as
  // credentials: method 2 is offered, and the open fails once the proxy picks it.
  std::optional<SocksCredentials> credentials;
  // Its form decides the address type in the request: a dotted IPv4 literal goes as type 1, a name
  // as type 3, an IPv6 literal as type 4. An IPv4-mapped IPv6 literal goes as type 1 with four
  // bytes.
  std::string brokerHost;
  ProxyScript script;
  std::string cause;  // empty: the open succeeds
  Bytes received;     // everything the proxy got
};

// The read counts are message lengths. A request is 4 header bytes, the address and 2 port bytes:
// 10 for IPv4, 22 for IPv6, and for a name one length byte more, so 16 for "localhost" and 262 for
// 255 characters. Port 1883 appears as 7, 91, since 7 * 256 + 91 = 1883. Where the client must
// give up early, the expected record stops at the last message it may send.
std::vector<SocksCase> socksCases() {
  using S = ProxyStep;
  // The broker's byte travels in the same send as the reply, so a client that reads past the reply
  // swallows it and the later one-byte read exposes that.
  const auto granted = [](Bytes reply) { return S::send(reply + Bytes{kFromBroker}); };
  std::vector<SocksCase> cases = {
      {"no_credentials_method_0",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({5, 0}), S::read(16), granted(kGranted)},
       "",
       kGreeting + kRequest},
      {"no_credentials_method_2_request_follows_at_once",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({5, 2}), S::read(16), granted(kGranted)},
       "",
       kGreeting + kRequest},
      {"no_acceptable_method",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({5, 255})},
       "no acceptable authentication methods",
       kGreeting},
      {"method_reply_version_4",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({4, 0})},
       "unexpected protocol version 4",
       kGreeting},
      {"credentials_method_2",
       kCredentials,
       "localhost",
       {S::read(4), S::send({5, 2}), S::read(kAuthentication.size()), S::send({1, 0}), S::read(16),
        granted(kGranted)},
       "",
       kGreetingWithCredentials + kAuthentication + kRequest},
      {"credentials_method_0_no_authentication",
       kCredentials,
       "localhost",
       {S::read(4), S::send({5, 0}), S::read(16), granted(kGranted)},
       "",
       kGreetingWithCredentials + kRequest},
      {"authentication_refused",
       kCredentials,
       "localhost",
       {S::read(4), S::send({5, 2}), S::read(kAuthentication.size()), S::send({1, 1})},
       "username/password authentication failed",
       kGreetingWithCredentials + kAuthentication},
      {"authentication_reply_version_wrong",
       kCredentials,
       "localhost",
       {S::read(4), S::send({5, 2}), S::read(kAuthentication.size()), S::send({5, 0})},
       "invalid username/password version",
       kGreetingWithCredentials + kAuthentication},
      {"user_without_password",
       SocksCredentials{"user", ""},
       "localhost",
       {S::read(4), S::send({5, 2})},
       "invalid username/password",
       kGreetingWithCredentials},
      {"empty_user",
       SocksCredentials{"", kPassword},
       "localhost",
       {S::read(4), S::send({5, 2})},
       "invalid username/password",
       kGreetingWithCredentials},
      {"user_of_256_bytes",
       SocksCredentials{std::string(256, 'u'), kPassword},
       "localhost",
       {S::read(4), S::send({5, 2})},
       "invalid username/password",
       kGreetingWithCredentials},
      {"credentials_unsupported_method",
       kCredentials,
       "localhost",
       {S::read(4), S::send({5, 1})},
       "unsupported authentication method 1",
       kGreetingWithCredentials},
      {"reply_version_4",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({5, 0}), S::read(16), S::send({4, 0, 0, 1})},
       "unexpected protocol version 4",
       kGreeting + kRequest},
      {"reserved_non_zero",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({5, 0}), S::read(16), S::send({5, 0, 1, 1})},
       "non-zero reserved field",
       kGreeting + kRequest},
      {"bound_ipv6",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({5, 0}), S::read(16),
        granted(Bytes{5, 0, 0, 4} + Bytes(16, 0x20) + Bytes{0, 80})},
       "",
       kGreeting + kRequest},
      {"bound_name",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({5, 0}), S::read(16),
        granted(Bytes{5, 0, 0, 3, 5} + text("relay") + Bytes{0, 80})},
       "",
       kGreeting + kRequest},
      {"bound_name_of_length_0",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({5, 0}), S::read(16), granted({5, 0, 0, 3, 0, 0, 80})},
       "",
       kGreeting + kRequest},
      {"bound_address_type_unknown",
       std::nullopt,
       "localhost",
       {S::read(3), S::send({5, 0}), S::read(16), S::send({5, 0, 0, 2})},
       "unknown address type 2",
       kGreeting + kRequest},
      {"broker_ipv4",
       std::nullopt,
       "10.1.2.3",
       {S::read(3), S::send({5, 0}), S::read(10), granted(kGranted)},
       "",
       kGreeting + Bytes{5, 1, 0, 1, 10, 1, 2, 3, 7, 91}},
      {"broker_ipv4_mapped_ipv6",
       std::nullopt,
       "::ffff:10.1.2.3",
       {S::read(3), S::send({5, 0}), S::read(10), granted(kGranted)},
       "",
       kGreeting + Bytes{5, 1, 0, 1, 10, 1, 2, 3, 7, 91}},
      {"broker_ipv6",
       std::nullopt,
       "2001:db8::1",
       {S::read(3), S::send({5, 0}), S::read(22), granted(kGranted)},
       "",
       kGreeting +
           Bytes{5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 91}},
      {"broker_name_of_255_bytes",
       std::nullopt,
       std::string(255, 'n'),
       {S::read(3), S::send({5, 0}), S::read(262), granted(kGranted)},
       "",
       kGreeting + Bytes{5, 1, 0, 3, 255} + Bytes(255, 'n') + Bytes{7, 91}},
      {"broker_name_of_256_bytes",
       std::nullopt,
       std::string(256, 'n'),
       {S::read(3), S::send({5, 0})},
       "FQDN too long",
       kGreeting},
      {"proxy_closes_after_greeting",
       std::nullopt,
       "localhost",
       {S::read(3), S::close()},
       "end of stream",
       kGreeting},
  };
  // Indexed directly by reply code. Entry 0 is a filler, because code 0 means granted and the loop
  // starts at 1; code 9 stands for those outside the defined range.
  const std::array<const char*, 10> replyTexts = {
      "",
      "general SOCKS server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
      "unknown code: 9",
  };
  // Static, because the rows keep c_str() pointers into these strings and are used after this
  // function has returned. A local array would leave them dangling.
  static std::array<std::string, 10> names;
  for (std::uint8_t code = 1; code <= 9; ++code) {
    names[code] = "reply_code_" + std::to_string(code);
    // The reply ends after the address type, with no bound address behind it, so the expected text
    // has to come from the code alone. The proxy picks method 0 although credentials were offered,
    // so no authentication message is in the record.
    cases.push_back({names[code].c_str(),
                     kCredentials,
                     "localhost",
                     {S::read(4), S::send({5, 0}), S::read(16), S::send({5, code, 0, 1})},
                     std::string("unknown error ") + replyTexts[code],
                     kGreetingWithCredentials + kRequest});
  }
  return cases;
}

// Adds nothing to the base class; it ties the table's row type to the test below.
class SocksExchange : public ::testing::TestWithParam<SocksCase> {};

// Runs one row: connect through the scripted proxy, judge the result, then compare the proxy's
// record.
TEST_P(SocksExchange, AnswersAsScripted) {
  Resolver resolver;
  const SocksCase& c = GetParam();
  FakeProxy proxy(c.script);
  const ProxySettings settings{"127.0.0.1", std::to_string(proxy.port()), c.credentials};

  // The ten seconds only bound a hung exchange; no row expects to reach them.
  auto opened = socks5Connect(resolver, settings, c.brokerHost, "1883",
                              Clock::now() + std::chrono::seconds(10));

  if (c.cause.empty()) {
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // The reply was read to its last byte and no further: what follows comes from the broker.
    std::array<std::uint8_t, 1> relayed{};
    ASSERT_FALSE((*opened)->readExact(relayed).failed());
    EXPECT_EQ(relayed[0], kFromBroker);
    // Drops the connection before the record is compared, as a failed open does by itself.
    opened->reset();
  } else {
    ASSERT_FALSE(opened.has_value());
    const std::string& error = opened.error().text();
    // An IPv6 host goes in brackets, so that its colons stay apart from the one before the port.
    const std::string prefix =
        "socks connect tcp " + proxy.address() + "->" +
        (c.brokerHost.find(':') != std::string::npos ? "[" + c.brokerHost + "]" : c.brokerHost) +
        ":1883: ";
    // Of the failing rows, only the one with the 256-byte name skips this check; its cause is
    // still compared below.
    if (c.brokerHost.size() < 100) {
      EXPECT_EQ(error.substr(0, prefix.size()), prefix);
    }
    // Only the end is compared, so text between the prefix and the cause goes unnoticed here; the
    // next test pins a whole message.
    EXPECT_TRUE(error.ends_with(c.cause)) << error;
    // The error text must not carry the password, whichever step failed.
    EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
  }
  // A failed open has closed the connection, so the record is complete.
  EXPECT_EQ(proxy.received(), c.received);
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, SocksExchange, ::testing::ValuesIn(socksCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocksConnect, ExactCauseOfAFailedExchange) {
  Resolver resolver;
  // Method 255 is the proxy's answer that none of the offered methods suits it.
  FakeProxy proxy({ProxyStep::read(3), ProxyStep::send({5, 255})});
  auto opened = socks5Connect(resolver, {"127.0.0.1", std::to_string(proxy.port()), std::nullopt},
                              "localhost", "1883", Clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "socks connect tcp " + proxy.address() +
                                       "->localhost:1883: no acceptable authentication methods");
}

// The proxy's address appears twice in the message: in the outer text about the whole connect and
// in the nested dial error.
TEST(SocksConnect, ProxyRefusingTheConnection) {
  Resolver resolver;
  testing::RefusingPort refusing;
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(refusing.port());
  auto opened =
      socks5Connect(resolver, {"127.0.0.1", std::to_string(refusing.port()), kCredentials},
                    "localhost", "1883", Clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "socks connect tcp " + proxyAddress +
                                       "->localhost:1883: dial tcp " + proxyAddress +
                                       ": connection refused");
}

TEST(SocksConnect, SilentProxyFailsAtTheDeadline) {
  Resolver resolver;
  FakeProxy proxy({});  // accepts, then never answers
  const auto deadline = Clock::now() + std::chrono::milliseconds(300);
  auto opened = socks5Connect(resolver, {"127.0.0.1", std::to_string(proxy.port()), kCredentials},
                              "localhost", "1883", deadline);
  ASSERT_FALSE(opened.has_value());
  // Proves that the client did not give up early. There is no upper bound, so a slow machine
  // cannot fail the test.
  EXPECT_GE(Clock::now(), deadline);
  const std::string& error = opened.error().text();
  EXPECT_TRUE(error.starts_with("socks connect tcp " + proxy.address() + "->localhost:1883: "))
      << error;
  EXPECT_TRUE(error.ends_with(": i/o timeout")) << error;
  // The greeting went out and nothing after it: the client waits for the method reply before it
  // sends credentials.
  EXPECT_EQ(proxy.received(), kGreetingWithCredentials);
}

TEST(SocksConnect, HandsBackTheSocketWithTheDeadlineStillSet) {
  Resolver resolver;
  // The proxy grants the request, then the "broker" behind it stays silent.
  FakeProxy proxy({ProxyStep::read(3), ProxyStep::send({5, 0}), ProxyStep::read(16),
                   ProxyStep::send(kGranted)});
  // One point in time covers both the handshake and the read below. The handshake takes its share
  // of the 300 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(300);
  auto opened = socks5Connect(resolver, {"127.0.0.1", std::to_string(proxy.port()), std::nullopt},
                              "localhost", "1883", deadline);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::array<std::uint8_t, 1> byte{};
  // No new deadline is set before this read, so a timeout here can only come from the one given to
  // the connect.
  const Error read = (*opened)->readExact(byte);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_TRUE(read.text().ends_with("i/o timeout")) << read.text();
}

// How the two addresses read in the error text: IP literals in their usual form, and both
// left out when a port is not one from 1 to 65535.
struct AddressCase {
  std::string proxyHost;
  std::string proxyPort;  // empty: the refusing port
  std::string brokerHost;
  std::string brokerPort;
  std::string prefix;  // with "<proxy>" standing for 127.0.0.1:<refusing port>
};

// Every row fails, on the refusing port or on an invalid one, so the error text can be examined
// without a proxy answering.
TEST(SocksConnect, AddressesInTheErrorText) {
  Resolver resolver;
  testing::RefusingPort refusing;
  const std::string refusingProxy = "127.0.0.1:" + std::to_string(refusing.port());
  // IPv6 literals are printed in lower case without leading zeros, and the longest run of zero
  // groups becomes "::". Of two equal runs the first is shortened: 1:0:0:2:0:0:3:4 gives
  // 1::2:0:0:3:4. A single zero group stays, as in 1:0:2:3:4:5:6:7. Mapped IPv4 addresses are
  // printed as plain IPv4, for the proxy as well. A bad broker port is named in the message, even
  // when empty, while a bad proxy port shows up as a dial error.
  const AddressCase cases[] = {
      {"127.0.0.1", "", "localhost", "1883", "socks connect tcp <proxy>->localhost:1883: "},
      {"127.0.0.1", "", "2001:0DB8:0:0:0:0:0:1", "1883",
       "socks connect tcp <proxy>->[2001:db8::1]:1883: "},
      {"127.0.0.1", "", "::ffff:10.1.2.3", "1883", "socks connect tcp <proxy>->10.1.2.3:1883: "},
      {"127.0.0.1", "", "fe80:0:1:0:0:0:0:1", "1883",
       "socks connect tcp <proxy>->[fe80:0:1::1]:1883: "},
      {"127.0.0.1", "", "1:0:0:2:0:0:3:4", "1883",
       "socks connect tcp <proxy>->[1::2:0:0:3:4]:1883: "},
      {"127.0.0.1", "", "1:0:2:3:4:5:6:7", "1883",
       "socks connect tcp <proxy>->[1:0:2:3:4:5:6:7]:1883: "},
      {"::ffff:127.0.0.1", "", "localhost", "1883", "socks connect tcp <proxy>->localhost:1883: "},
      {"127.0.0.1", "", "localhost", "0", "socks connect tcp: invalid port 0"},
      {"127.0.0.1", "", "localhost", "65536", "socks connect tcp: invalid port 65536"},
      {"127.0.0.1", "", "localhost", "", "socks connect tcp: invalid port "},
      {"127.0.0.1", "0", "localhost", "1883", "socks connect tcp: dial tcp "},
      {"127.0.0.1", "65536", "localhost", "1883", "socks connect tcp: dial tcp "},
  };
  for (const AddressCase& c : cases) {
    std::string prefix = c.prefix;
    // Rows with an invalid port have no placeholder and keep their prefix as written. The 7 is the
    // length of "<proxy>".
    if (const auto at = prefix.find("<proxy>"); at != std::string::npos) {
      prefix.replace(at, 7, refusingProxy);
    }
    const ProxySettings settings{
        c.proxyHost, c.proxyPort.empty() ? std::to_string(refusing.port()) : c.proxyPort,
        kCredentials};
    auto opened = socks5Connect(resolver, settings, c.brokerHost, c.brokerPort,
                                Clock::now() + std::chrono::seconds(10));
    // An unexpected success ends the whole loop, since there is no error to read; a wrong text
    // below lets the remaining rows run.
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().text().starts_with(prefix))
        << opened.error().text() << "\nexpected to begin with: " << prefix;
  }
}

}  // namespace
}  // namespace ostrel
