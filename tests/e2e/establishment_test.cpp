// How the real binary opens its broker session: the bytes it sends to a fake broker listening
// on the built-in broker address inside a network namespace, the fallback to MQTT 3.1, and the
// fatal line and exit status of every way the first connection can fail.

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Stream = Process::Stream;

// Packet bytes written as runs of numbers and texts.
struct Wire {
  Bytes bytes;
  Wire& operator()(std::initializer_list<std::uint8_t> numbers) {
    bytes.insert(bytes.end(), numbers);
    return *this;
  }
  Wire& operator()(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
};

// The CONNECT of a host without a name: the 32 bytes at level 4 and 34 at level 3.
const Bytes kUnnamedConnectLevel4 =
    Wire{}({0x10, 30, 0x00, 0x04})("MQTT")({0x04, 0x02, 0x00, 30, 0x00, 18})("ostrel-host-client")
        .bytes;
const Bytes kUnnamedConnectLevel3 =
    Wire{}({0x10, 32, 0x00, 0x06})("MQIsdp")({0x03, 0x02, 0x00, 30, 0x00, 18})("ostrel-host-client")
        .bytes;
// The CONNECT of the host named pi, whose identifier is ostrel-host-client-pi.
const Bytes kConnectLevel4 = Wire{}({0x10, 33, 0x00, 0x04})("MQTT")(
                                 {0x04, 0x02, 0x00, 30, 0x00, 21})("ostrel-host-client-pi")
                                 .bytes;
const Bytes kConnectLevel3 = Wire{}({0x10, 35, 0x00, 0x06})("MQIsdp")(
                                 {0x03, 0x02, 0x00, 30, 0x00, 21})("ostrel-host-client-pi")
                                 .bytes;

std::string hex(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x ", b);
    text += digits;
  }
  return text;
}

// The daemon in a namespace whose one address besides loopback is 192.168.1.20/24.
class EstablishmentTest : public DaemonHostTest {
 protected:
  EstablishmentTest() : DaemonHostTest({.address = "192.168.1.20/24"}) {}
};

TEST_F(EstablishmentTest, SendsTheLevel4ConnectThenTheRetainedPublish) {
  ASSERT_NO_FATAL_FAILURE(startFake(acceptAndServe()));
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi"));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 192.168.1.20", 15s))
      << daemonLog();
  ASSERT_TRUE(fake_->waitForPacketCount(2, 5s));

  const auto packets = fake_->packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].bytes, kConnectLevel4) << hex(packets[0].bytes);
  const Bytes publish = Wire{}({0x31, 0x15, 0x00, 0x07})("host/pi")("192.168.1.20").bytes;
  ASSERT_EQ(publish.size(), 23u);
  EXPECT_EQ(packets[1].bytes, publish) << hex(packets[1].bytes);
  EXPECT_EQ(packets[1].connection, 0u);
  EXPECT_EQ(fake_->connectionCount(), 1u);
}

struct NamedConnectCase {
  const char* label;
  std::optional<std::string> hostname;
  Bytes connectLevel4;
  Bytes connectLevel3;
};

void PrintTo(const NamedConnectCase& c, std::ostream* os) {
  *os << c.label;
}

class EstablishmentIdentifierTest : public EstablishmentTest,
                                    public ::testing::WithParamInterface<NamedConnectCase> {};

// The identifier follows the host name alone: the same on every connection, and at MQTT 3.1 too
// when it fits that level's 23 bytes.
TEST_P(EstablishmentIdentifierTest, TheConnectCarriesTheHostsIdentifierAtBothLevels) {
  ASSERT_NO_FATAL_FAILURE(startFake([serve = acceptAndServe()](FakeConnection& c) {
    if (c.index() > 0) return serve(c);
    if (c.readPacket(10s) && c.send(connackBytes(1))) c.waitClosedByPeer(10s);
  }));
  ASSERT_NO_FATAL_FAILURE(startDaemon(GetParam().hostname));
  ASSERT_TRUE(fake_->waitForPacketCount(2, 15s)) << daemonLog();
  const auto packets = fake_->packets();
  EXPECT_EQ(packets[0].bytes, GetParam().connectLevel4) << hex(packets[0].bytes);
  EXPECT_EQ(packets[1].bytes, GetParam().connectLevel3) << hex(packets[1].bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Names, EstablishmentIdentifierTest,
    ::testing::Values(
        NamedConnectCase{"Unset", std::nullopt, kUnnamedConnectLevel4, kUnnamedConnectLevel3},
        NamedConnectCase{"Empty", "", kUnnamedConnectLevel4, kUnnamedConnectLevel3},
        NamedConnectCase{"Pi", "pi", kConnectLevel4, kConnectLevel3},
        // A name with bytes that stand for themselves nowhere in an identifier; at MQTT 3.1,
        // which takes 23 bytes at most, the identifier's short form.
        NamedConnectCase{"Levels", "rack/node-3",
                         Wire{}({0x10, 44, 0x00, 0x04})("MQTT")({0x04, 0x02, 0x00, 30, 0x00, 32})(
                             "ostrel-host-client-rack_2fnode-3")
                             .bytes,
                         Wire{}({0x10, 37, 0x00, 0x06})("MQIsdp")({0x03, 0x02, 0x00, 30, 0x00,
                                                                   23})("ostrel-a19bbf3806ff568e")
                             .bytes}),
    [](const auto& info) { return std::string(info.param.label); });

// The CONNECT of the host named pi with a user name and, when given, a password.
Bytes connectWithCredentials(std::string_view user, std::optional<std::string_view> password) {
  const std::uint8_t flags = password ? 0xc2 : 0x82;
  const std::size_t remaining =
      10 + 2 + 21 + 2 + user.size() + (password ? 2 + password->size() : 0);
  Wire wire;
  wire({0x10, static_cast<std::uint8_t>(remaining), 0x00, 0x04})("MQTT")(
      {0x04, flags, 0x00, 30, 0x00, 21})("ostrel-host-client-pi")(
      {0x00, static_cast<std::uint8_t>(user.size())})(user);
  if (password) wire({0x00, static_cast<std::uint8_t>(password->size())})(*password);
  return wire.bytes;
}

struct CredentialsConnectCase {
  const char* label;
  std::string userInformation;  // before the broker host in OSTREL_BROKER, "" for none
  EnvChanges variables;
  Bytes connect;
};

void PrintTo(const CredentialsConnectCase& c, std::ostream* os) {
  *os << c.label;
}

class EstablishmentCredentialsTest : public EstablishmentTest,
                                     public ::testing::WithParamInterface<CredentialsConnectCase> {
};

// Where the CONNECT's user name and password come from: a broker URL's user information is
// used whole, with the password variable only for a URL's user without a password; the
// variables serve a URL without user information.
TEST_P(EstablishmentCredentialsTest, TheConnectCarriesOneSourcesUserAndPassword) {
  const CredentialsConnectCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startFake(acceptAndServe()));
  EnvChanges env = c.variables;
  env.emplace_back("OSTREL_BROKER",
                   "tcp://" + c.userInformation + std::string(OSTREL_BROKER_HOST_BUILT) + ":1883");
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
  ASSERT_TRUE(fake_->waitForPacketCount(1, 15s)) << daemonLog();
  EXPECT_EQ(fake_->packets()[0].bytes, c.connect) << hex(fake_->packets()[0].bytes);
}

const EnvChanges kAliceVariables{{"OSTREL_USERNAME", "alice"}, {"OSTREL_PASSWORD", "alicepw"}};

INSTANTIATE_TEST_SUITE_P(
    Sources, EstablishmentCredentialsTest,
    ::testing::Values(CredentialsConnectCase{"UrlUserAndPasswordBesideTheUserVariable",
                                             "bob:bobpw@",
                                             {{"OSTREL_USERNAME", "alice"}},
                                             connectWithCredentials("bob", "bobpw")},
                      CredentialsConnectCase{"UrlUserAndPasswordBesideBothVariables", "bob:bobpw@",
                                             kAliceVariables,
                                             connectWithCredentials("bob", "bobpw")},
                      CredentialsConnectCase{"UrlUserTakesThePasswordVariable", "bob@",
                                             kAliceVariables,
                                             connectWithCredentials("bob", "alicepw")},
                      CredentialsConnectCase{"UrlUserAlone",
                                             "bob@",
                                             {{"OSTREL_USERNAME", "alice"}},
                                             connectWithCredentials("bob", std::nullopt)},
                      CredentialsConnectCase{"VariablesForAUrlWithout", "", kAliceVariables,
                                             connectWithCredentials("alice", "alicepw")}),
    [](const auto& info) { return std::string(info.param.label); });

// A broker of MQTT 3.1 alone that holds identifiers to that level's 23 bytes: MQTT 3.1.1 is
// refused for its version, a longer identifier with "identifier rejected"; a shorter one is
// accepted and served.
FakeBroker::Handler strictLevel31Broker() {
  return [](FakeConnection& c) {
    const auto connect = c.readPacket(10s);
    // 0x10, a one-byte remaining length, the protocol name, level, flags and keep-alive, then
    // the identifier's length and bytes.
    if (!connect || connect->size() < 4) return;
    const std::size_t level = 4 + (*connect)[3];
    if (connect->size() < level + 6) return;
    const std::size_t idLength = ((*connect)[level + 4] << 8) | (*connect)[level + 5];
    const std::uint8_t code = (*connect)[level] != 3 ? 1 : idLength > 23 ? 2 : 0;
    if (!c.send(connackBytes(code))) return;
    if (code != 0) return static_cast<void>(c.waitClosedByPeer(10s));
    while (auto packet = c.readPacket(60s)) {
      if (((*packet)[0] >> 4) == 12 && !c.send(kPingrespBytes)) return;
    }
  };
}

// A host name too long for an identifier of 23 bytes: the fallback sends the short form, which
// the strict broker accepts, and the report goes out at MQTT 3.1.
TEST_F(EstablishmentTest, StrictLevel31BrokerAcceptsTheShortIdentifier) {
  ASSERT_NO_FATAL_FAILURE(startFake(strictLevel31Broker()));
  ASSERT_NO_FATAL_FAILURE(startDaemon("node-17.rack-3.example.net"));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 192.168.1.20", 15s))
      << daemonLog();
  ASSERT_TRUE(fake_->waitForPacketCount(3, 5s));
  const auto packets = fake_->packets();
  const Bytes level3 = Wire{}({0x10, 37, 0x00, 0x06})("MQIsdp")({0x03, 0x02, 0x00, 30, 0x00, 23})(
                           "ostrel-8f41ec22beab193b")
                           .bytes;
  EXPECT_EQ(packets[1].bytes, level3) << hex(packets[1].bytes);
  EXPECT_EQ(packets[2].connection, 1u);
  EXPECT_EQ(packets[2].bytes[0], 0x31);
}

TEST_F(EstablishmentTest, FallsBackToLevel3OnANewConnectionAfterReturnCode1) {
  // Written by the broker's thread, which may outlive this scope when an assertion fails.
  auto firstClosedByClient = std::make_shared<std::atomic<int>>(-1);
  ASSERT_NO_FATAL_FAILURE(
      startFake([firstClosedByClient, serve = acceptAndServe()](FakeConnection& c) {
        if (c.index() > 0) return serve(c);
        if (!c.readPacket(10s) || !c.send(connackBytes(1))) return;
        *firstClosedByClient = c.waitClosedByPeer(10s) ? 1 : 0;
      }));
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi"));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 192.168.1.20", 15s))
      << daemonLog();
  ASSERT_TRUE(fake_->waitForPacketCount(3, 5s));
  ASSERT_TRUE(fake_->waitForFinishedHandlers(1, 10s));

  const auto packets = fake_->packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].connection, 0u);
  EXPECT_EQ(packets[0].bytes, kConnectLevel4) << hex(packets[0].bytes);
  EXPECT_EQ(packets[1].connection, 1u);
  EXPECT_EQ(packets[1].bytes.size(), 37u);
  EXPECT_EQ(packets[1].bytes, kConnectLevel3) << hex(packets[1].bytes);
  EXPECT_EQ(packets[2].connection, 1u);
  EXPECT_EQ(packets[2].bytes[0], 0x31);
  EXPECT_EQ(firstClosedByClient->load(), 1) << "the client left the refused connection open";
  EXPECT_EQ(fake_->connectionCount(), 2u);
}

struct RefusalCase {
  const char* name;
  bool listening;
  std::vector<Bytes> answers;  // the broker's answer to the CONNECT, by connection
  std::string fatal;           // the fatal line's message, or its start when fatalEnd is set
  std::string fatalEnd = "";   // its end, when something that varies stands in between
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class EstablishmentRefusalTest : public EstablishmentTest,
                                 public ::testing::WithParamInterface<RefusalCase> {};

// How many addresses one direct open of the broker host tries.
std::size_t resolvedAddressCount(const char* host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, "1883", &hints, &found) != 0) return 0;
  std::size_t count = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) ++count;
  freeaddrinfo(found);
  return count;
}

TEST_P(EstablishmentRefusalTest, FirstConnectionFailureIsOneFatalLineAndStatus1) {
  const RefusalCase& param = GetParam();
  if (param.listening) {
    ASSERT_NO_FATAL_FAILURE(startFake([answers = param.answers](FakeConnection& c) {
      if (!c.readPacket(10s) || c.index() >= answers.size()) return;
      if (c.send(answers[c.index()])) c.waitClosedByPeer(10s);
    }));
  }
  const auto opensBefore = ns().tcpActiveOpens();
  ASSERT_TRUE(opensBefore) << opensBefore.error();
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi"));

  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(20s, line));
  const auto fatal = splitLogLine(line);
  ASSERT_TRUE(fatal) << line;
  if (param.fatalEnd.empty()) {
    EXPECT_EQ(fatal->message, param.fatal);
  } else {
    // The socket layer's address text in between: no blank in it.
    const std::string& m = fatal->message;
    ASSERT_TRUE(m.starts_with(param.fatal) && m.ends_with(param.fatalEnd)) << m;
    const std::string middle =
        m.substr(param.fatal.size(), m.size() - param.fatal.size() - param.fatalEnd.size());
    EXPECT_FALSE(middle.empty() || middle.find(' ') != std::string::npos) << m;
  }
  EXPECT_EQ(daemon_->text(Stream::kStdout), "");

  if (!param.listening) {
    // One try only: a refused open is not followed by a try at the other level.
    const auto opensAfter = ns().tcpActiveOpens();
    ASSERT_TRUE(opensAfter) << opensAfter.error();
    EXPECT_EQ(*opensAfter - *opensBefore, resolvedAddressCount(OSTREL_BROKER_HOST_BUILT));
    return;
  }
  // Every failed connect exchange at level 4 is followed by one try at level 3, on a new
  // connection.
  ASSERT_TRUE(fake_->waitForFinishedHandlers(2, 10s));
  const auto packets = fake_->packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].bytes, kConnectLevel4) << hex(packets[0].bytes);
  EXPECT_EQ(packets[1].bytes, kConnectLevel3) << hex(packets[1].bytes);
  EXPECT_EQ(fake_->connectionCount(), 2u);
}

const Bytes kPacketType15 = {0xf0, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Failures, EstablishmentRefusalTest,
    ::testing::Values(
        RefusalCase{"NotAuthorizedAtBothLevels",
                    true,
                    {connackBytes(5), connackBytes(5)},
                    "Error connecting to MQTT broker: not Authorized"},
        // A broker that no longer speaks MQTT 3.1 refuses that try for its version alone.
        RefusalCase{"NotAuthorizedThenBadVersion",
                    true,
                    {connackBytes(5), connackBytes(1)},
                    "Error connecting to MQTT broker: not Authorized"},
        // One that holds identifiers to MQTT 3.1's rules refuses that try for its identifier
        // alone, as aedes does after refusing a wrong password at 3.1.1.
        RefusalCase{"BadPasswordThenIdentifierRejected",
                    true,
                    {connackBytes(4), connackBytes(2)},
                    "Error connecting to MQTT broker: bad user name or password"},
        RefusalCase{"NotAuthorizedThenIdentifierRejected",
                    true,
                    {connackBytes(5), connackBytes(2)},
                    "Error connecting to MQTT broker: not Authorized"},
        RefusalCase{"IdentifierRejectedThenBadVersion",
                    true,
                    {connackBytes(2), connackBytes(1)},
                    "Error connecting to MQTT broker: identifier rejected"},
        RefusalCase{"IdentifierRejectedTwice",
                    true,
                    {connackBytes(2), connackBytes(2)},
                    "Error connecting to MQTT broker: identifier rejected"},
        // A broker of MQTT 3.1 alone: its refusal of the identifier there is named too.
        RefusalCase{"BadVersionThenIdentifierRejected",
                    true,
                    {connackBytes(1), connackBytes(2)},
                    "Error connecting to MQTT broker: unacceptable protocol version (MQTT 3.1: "
                    "identifier rejected)"},
        RefusalCase{"BadVersionThenServerUnavailable",
                    true,
                    {connackBytes(1), connackBytes(3)},
                    "Error connecting to MQTT broker: server Unavailable"},
        RefusalCase{"BadVersionTwice",
                    true,
                    {connackBytes(1), connackBytes(1)},
                    "Error connecting to MQTT broker: unacceptable protocol version"},
        RefusalCase{"PingrespFirst",
                    true,
                    {kPingrespBytes, kPingrespBytes},
                    "Error connecting to MQTT broker: network Error : non-CONNACK first packet "
                    "received"},
        RefusalCase{"PacketType15First",
                    true,
                    {kPacketType15, kPacketType15},
                    "Error connecting to MQTT broker: network Error : unsupported packet type 0xf"},
        RefusalCase{"NothingListening",
                    false,
                    {},
                    "Error connecting to MQTT broker: network Error : dial tcp ",
                    ": connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::testing
