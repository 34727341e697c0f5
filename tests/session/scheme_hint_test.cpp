// The hint that a broker's URL has the wrong scheme ("use mqtts://", "plain MQTT port?"), against
// fake peers that answer one way each: given on a first connection only when the broker's bytes
// show the other protocol, asked for on a connection of its own when the broker only ended or
// reset the connection, and never given for a broker that has accepted a connection before.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls.h"
#include "session/broker_session.h"
#include "support/fake_broker.h"
#include "support/short_settings.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::FakeConnection;

constexpr std::uint8_t kConnectByte = 0x10;
constexpr std::uint8_t kClientHelloByte = 0x16;
// A TLS 1.2 alert record, fatal protocol_version: what a TLS listener may answer a CONNECT sent
// in the clear with, and a ClientHello it takes nothing of.
const std::vector<std::uint8_t> kTlsAlert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};

// What the peer read first: a CONNECT, a ClientHello, or neither (nothing came).
std::optional<std::uint8_t> firstByte(FakeConnection& c) {
  const auto packet = c.readPacket(5s);
  if (!packet || packet->empty()) return std::nullopt;
  return packet->front();
}

// The peers.
// A broker going down: it reads what comes, and resets.
void resetsAll(FakeConnection& c) {
  (void)firstByte(c);
  c.reset();
}
// A plain MQTT broker as mosquitto is one: a CONNACK to a CONNECT, a reset for anything else.
void plainBroker(FakeConnection& c) {
  if (firstByte(c) != kConnectByte) return c.reset();
  c.send(testing::connackBytes(0));
  c.waitClosedByPeer(5s);
}
// A TLS listener as mosquitto's is one: a reset for a CONNECT, an answer to a ClientHello.
void tlsListener(FakeConnection& c) {
  if (firstByte(c) != kClientHelloByte) return c.reset();
  c.send(kTlsAlert);
  c.waitClosedByPeer(5s);
}
// A TLS listener that answers anything with an alert.
void alertsAll(FakeConnection& c) {
  (void)firstByte(c);
  c.send(kTlsAlert);
  c.waitClosedByPeer(5s);
}
// Neither MQTT nor TLS.
void plainText(FakeConnection& c) {
  (void)firstByte(c);
  const std::string text = "HTTP/1.0 400 Bad Request\r\n\r\n";
  c.send(std::vector<std::uint8_t>(text.begin(), text.end()));
  c.waitClosedByPeer(5s);
}

// Short settings for the fake broker at `port`, by `scheme`: for mqtts, a TLS context that
// trusts the system's store (no handshake here gets as far as the broker's certificate).
SessionConfig settings(const std::string& scheme, std::uint16_t port) {
  SessionConfig config = testing::shortSettings(scheme + "://127.0.0.1:" + std::to_string(port));
  if (scheme == "mqtts") {
    auto context = makeTlsContext({});
    EXPECT_TRUE(context.has_value()) << context.error().text();
    if (context) config.tlsContext = *context;
  }
  return config;
}

// The first connection's failure, as the daemon's fatal line shows it.
TEST(SchemeHint, AFirstConnectionIsHintedOnlyWhenTheBrokersBytesShowTheOtherProtocol) {
  struct Case {
    const char* what;
    std::string scheme;
    FakeBroker::Handler peer;
    std::string ending;  // of the failure, which begins "network Error : "
  };
  const std::string reset = "connection reset by peer";
  const Case cases[] = {
      {"a plain broker that resets after reading the CONNECT", "mqtt", resetsAll, ": " + reset},
      {"a broker that resets during the handshake", "mqtts", resetsAll,
       " tls: handshake: " + reset},
      {"a TLS listener that resets a CONNECT and answers a ClientHello", "mqtt", tlsListener,
       ": " + reset + ": the broker answered with TLS: use mqtts://"},
      {"a TLS listener that answers a CONNECT with an alert", "mqtt", alertsAll,
       " the broker answered with TLS: use mqtts://"},
      {"a plain broker that resets a ClientHello and answers a CONNECT", "mqtts", plainBroker,
       " tls: handshake: " + reset + ": the broker did not answer TLS: plain MQTT port?"},
      {"a server of another protocol", "mqtts", plainText,
       " tls: handshake: wrong version number: the broker did not answer TLS: plain MQTT port?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.scheme == "mqtts" && !kHaveTls) continue;  // such a build refuses the URL
    FakeBroker broker(c.peer);
    BrokerSession session(settings(c.scheme, broker.port()));
    auto connected = session.connect();
    ASSERT_TRUE(connected->waitFor(20s));
    const std::string failure = connected->error().text();
    EXPECT_TRUE(failure.starts_with("network Error :")) << failure;
    EXPECT_TRUE(failure.ends_with(c.ending)) << failure;
    EXPECT_EQ(connected->returnCode(), 254);
  }
}

// A broker that has accepted a connection, lost, and then failing the reconnection in a way
// that would give a first connection its hint: the try's failure has none, and the broker is
// asked nothing on the side.
TEST(SchemeHint, AReconnectionToABrokerThatAcceptedBeforeIsNeverHinted) {
  struct Case {
    const char* what;
    FakeBroker::Handler peer;
    std::string failure;  // of the first reconnection try, or its ending
  };
  const Case cases[] = {
      {"it resets after reading the CONNECT", resetsAll, ": connection reset by peer"},
      {"it resets a CONNECT and answers a ClientHello", tlsListener, ": connection reset by peer"},
      {"it answers the CONNECT with a TLS alert", alertsAll,
       "network Error : the broker answered with TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBroker broker([&](FakeConnection& connection) {
      if (connection.index() > 0) return c.peer(connection);
      // Accepted, then lost at once.
      if (firstByte(connection) == kConnectByte) connection.send(testing::connackBytes(0));
    });
    SessionConfig config = settings("mqtt", broker.port());
    std::mutex mutex;
    std::condition_variable told;
    std::optional<std::string> failure;
    std::size_t connections = 0;
    config.observer.tryFailed = [&](const Error& cause, Clock::time_point) {
      std::lock_guard lock(mutex);
      if (failure) return;
      failure = cause.text();
      connections = broker.connectionCount();
      told.notify_all();
    };
    BrokerSession session(config);
    auto connected = session.connect();
    ASSERT_TRUE(connected->waitFor(10s));
    ASSERT_FALSE(connected->error().failed()) << connected->error().text();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(told.wait_for(lock, 20s, [&] { return failure.has_value(); }));
    EXPECT_TRUE(failure->ends_with(c.failure)) << *failure;
    EXPECT_EQ(connections, 2u) << "the broker was asked on the side";
  }
}

}  // namespace
}  // namespace ostrel
