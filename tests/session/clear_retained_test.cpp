// A host's retained messages cleared, as a fake broker reads it: one CONNECT without a will,
// an empty retained PUBLISH on each topic and a DISCONNECT, never "online"; the first
// connection's failures as the daemon's first connection gives them; a topic no broker takes
// refused before any connection.

#include "session/clear_retained.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_broker.h"
#include "support/short_settings.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::FakeConnection;
using Bytes = std::vector<std::uint8_t>;

// Accepts, then reads until the client's DISCONNECT and closes, as a broker does.
FakeBroker::Handler acceptUntilDisconnect() {
  return [](FakeConnection& c) {
    if (!c.readPacket(10s) || !c.send(testing::connackBytes(0))) return;
    while (auto packet = c.readPacket(10s)) {
      if (((*packet)[0] >> 4) == 14) return;
    }
  };
}

// The settings of a daemon with a status topic and an announcement: --forget leaves both out.
SessionConfig daemonSettings(const FakeBroker& broker) {
  SessionConfig settings = testing::shortSettings(broker.url());
  settings.clientId = "ostrel-host-client-pi";
  settings.statusTopic = "host/pi/status";
  settings.announcements = {{.topic = "ha/sensor/ostrel-pi/ip/config", .payload = "{}"}};
  return settings;
}

Bytes emptyRetained(std::string_view topic) {
  Bytes out{0x31, static_cast<std::uint8_t>(2 + topic.size()), 0x00,
            static_cast<std::uint8_t>(topic.size())};
  out.insert(out.end(), topic.begin(), topic.end());
  return out;
}

TEST(ClearRetained, EmptyRetainedOnEachTopicThenDisconnectWithoutWill) {
  for (const bool brokerCloses : {true, false}) {
    SCOPED_TRACE(brokerCloses ? "the broker closes on the DISCONNECT" : "the broker stays");
    FakeBroker broker(brokerCloses ? acceptUntilDisconnect() : testing::acceptThenSilent());
    const std::vector<std::string> topics{"host/pi", "host/pi/status",
                                          "ha/sensor/ostrel-pi/ip/config"};
    Resolver resolver;
    EXPECT_EQ(clearRetained(daemonSettings(broker), topics, resolver).text(), "");

    ASSERT_TRUE(broker.waitForFinishedHandlers(1, 10s));
    const auto packets = broker.packets();
    ASSERT_EQ(packets.size(), 5u);
    const Bytes& connect = packets[0].bytes;
    EXPECT_EQ(connect[0], 0x10);
    EXPECT_EQ(connect[9], 0x02) << "connect flags: clean session alone, no will";
    const std::string id = "ostrel-host-client-pi";
    EXPECT_EQ(std::string(connect.end() - id.size(), connect.end()), id);
    for (std::size_t i = 0; i < topics.size(); ++i) {
      EXPECT_EQ(packets[1 + i].bytes, emptyRetained(topics[i])) << topics[i];
    }
    EXPECT_EQ(packets[4].bytes, (Bytes{0xe0, 0x00}));
    EXPECT_EQ(broker.connectionCount(), 1u);
  }
}

TEST(ClearRetained, FailsAsTheFirstConnection) {
  FakeBroker broker(testing::refuseWith(5));
  Resolver resolver;
  const Error failed = clearRetained(daemonSettings(broker), {"host/pi"}, resolver);
  EXPECT_EQ(failed.text(), "not Authorized");
  for (const auto& record : broker.packets()) {
    EXPECT_EQ(record.bytes[0], 0x10) << "only CONNECTs";
  }
}

TEST(ClearRetained, ATopicNoBrokerTakesIsRefusedBeforeAnyConnection) {
  FakeBroker broker(acceptUntilDisconnect());
  Resolver resolver;
  const Error failed =
      clearRetained(daemonSettings(broker), {"host/pi/status", "host/a+b"}, resolver);
  EXPECT_EQ(failed.text(),
            "topic name contains the wildcard '+' at offset 6, which only a subscription may use");
  EXPECT_FALSE(broker.waitForConnections(1, 300ms));
}

}  // namespace
}  // namespace ostrel
