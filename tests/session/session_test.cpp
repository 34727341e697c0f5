// The broker session against fake brokers that answer one way each, with short settings.

#include "session/broker_session.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/fake_broker.h"
#include "support/huge_publication.h"
#include "support/short_settings.h"
#include "support/thread_state.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::FakeConnection;
using Bytes = std::vector<std::uint8_t>;

SessionConfig shortSettings(const FakeBroker& broker) {
  return testing::shortSettings(broker.url());
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes publishBytes(std::string_view topic, std::string_view payload) {
  Bytes out{0x31, static_cast<std::uint8_t>(2 + topic.size() + payload.size()), 0,
            static_cast<std::uint8_t>(topic.size())};
  out.insert(out.end(), topic.begin(), topic.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::uint8_t packetType(const Bytes& packet) {
  return packet.empty() ? 0 : packet[0] >> 4;
}

// Packets of one type, in the order they arrived.
std::vector<FakeBroker::Record> packetsOfType(const FakeBroker& broker, std::uint8_t type) {
  std::vector<FakeBroker::Record> out;
  for (auto& r : broker.packets()) {
    if (packetType(r.bytes) == type) out.push_back(r);
  }
  return out;
}

// Waits until `n` packets of `type` have arrived.
std::vector<FakeBroker::Record> waitForPacketsOfType(const FakeBroker& broker, std::uint8_t type,
                                                     std::size_t n,
                                                     std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  auto found = packetsOfType(broker, type);
  while (found.size() < n && Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    broker.waitForPacketCount(broker.packets().size() + 1, left);
    found = packetsOfType(broker, type);
  }
  return found;
}

SessionCompletionPtr connectOk(BrokerSession& session) {
  auto done = session.connect();
  EXPECT_TRUE(done->waitFor(10s));
  EXPECT_EQ(done->error().text(), "");
  return done;
}

bool waitForState(const BrokerSession& session, ConnectionState wanted,
                  std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (session.state() == wanted) return true;
    std::this_thread::sleep_for(2ms);  // observing another thread's progress from a test
  }
  return session.state() == wanted;
}

// CONNACK 0, then answers PINGREQs until the client closes; after `closeAfter` packets from
// the client (CONNECT included) it closes the connection itself.
FakeBroker::Handler acceptThenCloseAfter(std::size_t closeAfter) {
  return [closeAfter](FakeConnection& c) {
    for (std::size_t n = 0; n < closeAfter; ++n) {
      auto packet = c.readPacket(10s);
      if (!packet) return;
      if (n == 0) c.send(testing::connackBytes(0));
      if (packetType(*packet) == 12) c.send(testing::kPingrespBytes);
    }
    c.close();
  };
}

TEST(SessionConnect, AcceptedSessionIsConnectedWhenTheCompletionFires) {
  FakeBroker broker(testing::acceptAndServe());
  BrokerSession session(shortSettings(broker));
  auto done = connectOk(session);
  EXPECT_EQ(session.state(), ConnectionState::kConnected);
  EXPECT_EQ(done->returnCode(), 0);
  EXPECT_TRUE(session.protocolLocked());
  EXPECT_EQ(session.protocolLevel(), 4);

  ASSERT_TRUE(broker.waitForPacketCount(1, 5s));
  Bytes connect{0x10, 30, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 2, 0, 18};
  auto id = bytesOf("ostrel-host-client");
  connect.insert(connect.end(), id.begin(), id.end());
  EXPECT_EQ(broker.packets().at(0).bytes, connect);
}

TEST(SessionConnect, ConnectWhileConnectedFiresAtOnceAndSendsNothing) {
  FakeBroker broker(testing::acceptAndServe());
  BrokerSession session(shortSettings(broker));
  connectOk(session);
  auto again = session.connect();
  ASSERT_TRUE(again->waitFor(0ms));
  EXPECT_EQ(again->error().text(), "");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(broker.connectionCount(), 1u);
}

TEST(SessionConnect, EmptyBrokerListFailsWithoutOpeningAnything) {
  SessionConfig settings;
  settings.addBroker("tcp://[::1");  // does not parse: not added
  BrokerSession session(settings);
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(5s));
  EXPECT_EQ(done->error().text(), "no servers defined to connect to");
  EXPECT_TRUE(waitForState(session, ConnectionState::kDisconnected, 1s));
}

struct RefusalCase {
  const char* name;
  std::vector<int> codes;  // CONNACK code per connection; -1 sends a PINGRESP instead
  std::string error;
  std::uint8_t returnCode;
  std::size_t connections;
  std::uint8_t lockedLevel;  // 0: not locked
};

class SessionRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SessionRefusal, OutcomeOfTheLastTryDecides) {
  const auto& c = GetParam();
  FakeBroker broker([&c](FakeConnection& conn) {
    auto packet = conn.readPacket(10s);
    if (!packet) return;
    const int code = c.codes.at(std::min(conn.index(), c.codes.size() - 1));
    if (code < 0) {
      conn.send(testing::kPingrespBytes);
    } else {
      conn.send(testing::connackBytes(static_cast<std::uint8_t>(code)));
    }
    conn.waitClosedByPeer(10s);
  });
  BrokerSession session(shortSettings(broker));
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(20s));
  EXPECT_EQ(done->error().text(), c.error);
  EXPECT_EQ(done->returnCode(), c.returnCode);
  EXPECT_EQ(broker.connectionCount(), c.connections);
  EXPECT_EQ(session.protocolLocked(), c.lockedLevel != 0);
  if (c.lockedLevel != 0) {
    EXPECT_EQ(session.protocolLevel(), c.lockedLevel);
  }

  // The level-3 try sends the 34-byte MQTT 3.1 CONNECT.
  if (c.connections == 2) {
    auto connects = packetsOfType(broker, 1);
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].bytes.size(), 32u);
    ASSERT_EQ(connects[1].bytes.size(), 34u);
    EXPECT_EQ(Bytes(connects[1].bytes.begin() + 2, connects[1].bytes.begin() + 11),
              (Bytes{0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionRefusal,
    ::testing::Values(
        RefusalCase{"FallbackAccepted", {1, 0}, "", 0, 2, 3},
        RefusalCase{"NotAuthorizedTwice", {5, 5}, "not Authorized", 5, 2, 0},
        // A broker that holds MQTT 3.1 identifiers to that level's 23 bytes, or that no longer
        // speaks MQTT 3.1: its answer to 3.1.1 counts, and a refusal of 3.1.1 for the version
        // is named with the refusal of the identifier.
        RefusalCase{"Level3IdentifierAfterNotAuthorized", {5, 2}, "not Authorized", 5, 2, 0},
        RefusalCase{
            "Level3IdentifierAfterBadCredentials", {4, 2}, "bad user name or password", 4, 2, 0},
        RefusalCase{"Level3IdentifierAfterNonConnack",
                    {-1, 2},
                    "network Error : non-CONNACK first packet received",
                    254,
                    2,
                    0},
        RefusalCase{"Level3IdentifierAfterLevel4Unspoken",
                    {1, 2},
                    "unacceptable protocol version (MQTT 3.1: identifier rejected)",
                    1,
                    2,
                    0},
        // Any other refusal at MQTT 3.1 is the broker's answer.
        RefusalCase{"Level3RefusalOfItsOwn", {5, 3}, "server Unavailable", 3, 2, 0},
        RefusalCase{"Level3UnspokenAfterNotAuthorized", {5, 1}, "not Authorized", 5, 2, 0},
        RefusalCase{
            "Level3UnspokenAfterBadCredentials", {4, 1}, "bad user name or password", 4, 2, 0},
        RefusalCase{"Level3UnspokenTwice", {1, 1}, "unacceptable protocol version", 1, 2, 0},
        RefusalCase{"Level3UnspokenAfterNonConnack",
                    {-1, 1},
                    "network Error : non-CONNACK first packet received",
                    254,
                    2,
                    0},
        RefusalCase{"IdentifierRejected", {2, 2}, "identifier rejected", 2, 2, 0},
        RefusalCase{"ServerUnavailable", {3, 3}, "server Unavailable", 3, 2, 0},
        RefusalCase{"BadCredentials", {4, 4}, "bad user name or password", 4, 2, 0},
        RefusalCase{"NonConnackFirst",
                    {-1, -1},
                    "network Error : non-CONNACK first packet received",
                    254,
                    2,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// A connect made as soon as a failed one has fired is a new establishment attempt, with the
// broker's answer again.
TEST(SessionConnect, ConnectAfterAFailedConnectTriesAgain) {
  FakeBroker broker(testing::refuseWith(3));
  BrokerSession session(shortSettings(broker));
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    auto done = session.connect();
    ASSERT_TRUE(done->waitFor(10s));
    EXPECT_EQ(session.state(), ConnectionState::kDisconnected);
    EXPECT_EQ(done->error().text(), "server Unavailable");
    EXPECT_EQ(done->returnCode(), 3);
    EXPECT_EQ(broker.connectionCount(), 2 * attempt);  // the 3.1.1 try and the 3.1 one
  }
}

// The first connection's hook hears of each try of the first attempt, and of none of the
// reconnections after a loss.
TEST(SessionConnect, TheFirstTryHookHearsOfTheFirstAttemptOnly) {
  FakeBroker broker(acceptThenCloseAfter(1));  // every connection is lost after its CONNACK
  auto settings = shortSettings(broker);
  std::atomic<int> tries{0};
  settings.beforeFirstTry = [&](std::chrono::milliseconds longest) {
    EXPECT_EQ(longest, settings.connectTimeout);
    ++tries;
  };
  BrokerSession session(settings);
  connectOk(session);
  ASSERT_TRUE(broker.waitForConnections(3, 20s));  // two reconnections after the first
  EXPECT_EQ(tries.load(), 1);
}

TEST(SessionConnect, RefusedTcpConnectionIsOneTryWithTheNetworkText) {
  std::string url;
  {
    FakeBroker gone(testing::acceptAndServe());
    url = gone.url();
  }  // the port is closed now
  SessionConfig settings;
  settings.addBroker(url);
  settings.clientId = "ostrel-host-client";
  BrokerSession session(settings);
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  EXPECT_EQ(done->returnCode(), 254);
  EXPECT_TRUE(done->error().text().starts_with("network Error : dial tcp 127.0.0.1:"))
      << done->error().text();
  EXPECT_TRUE(done->error().text().ends_with(": connection refused")) << done->error().text();
  EXPECT_FALSE(session.protocolLocked());
  EXPECT_TRUE(waitForState(session, ConnectionState::kDisconnected, 1s));
}

TEST(SessionConnect, SilentBrokerFailsEachTryAtItsDeadline) {
  FakeBroker broker([](FakeConnection& c) { c.waitClosedByPeer(20s); });
  auto settings = shortSettings(broker);
  settings.connectTimeout = 500ms;
  BrokerSession session(settings);
  const auto start = Clock::now();
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  const auto took = Clock::now() - start;
  EXPECT_EQ(done->error().text().substr(0, 16), "network Error : ");
  EXPECT_NE(done->error().text().find("i/o timeout"), std::string::npos) << done->error().text();
  EXPECT_EQ(broker.connectionCount(), 2u);
  EXPECT_GE(took, 1s);  // two tries, each at its own deadline
}

TEST(SessionPublish, ConnectedPublishIsOneWholePacketOnTheWire) {
  FakeBroker broker(testing::acceptAndServe());
  BrokerSession session(shortSettings(broker));
  connectOk(session);
  auto done = session.publish("host/pi", 0, true, "192.168.1.20");
  ASSERT_TRUE(done->waitFor(5s));
  EXPECT_EQ(done->error().text(), "");
  ASSERT_TRUE(broker.waitForPacketCount(2, 5s));
  auto publishes = packetsOfType(broker, 3);
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0].bytes.size(), 23u);
  EXPECT_EQ(publishes[0].bytes, publishBytes("host/pi", "192.168.1.20"));
}

TEST(SessionPublish, NotConnectedBeforeConnect) {
  FakeBroker broker(testing::acceptAndServe());
  BrokerSession session(shortSettings(broker));
  auto done = session.publish("host/pi", 0, true, "10.0.0.1");
  ASSERT_TRUE(done->waitFor(0ms));
  EXPECT_EQ(done->error().text(), "not Connected");
  EXPECT_EQ(broker.connectionCount(), 0u);
}

TEST(SessionPublish, TopicTooLongForAnMqttStringSendsNothing) {
  FakeBroker broker(testing::acceptAndServe());
  BrokerSession session(shortSettings(broker));
  connectOk(session);
  auto done = session.publish(std::string(65536, 'a'), 0, true, "10.0.0.1");
  ASSERT_TRUE(done->waitFor(1s));
  EXPECT_NE(done->error().text().find("65535"), std::string::npos) << done->error().text();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(packetsOfType(broker, 3).empty());
  // The longest topic an MQTT string carries still goes out.
  auto longest = session.publish(std::string(65535, 'a'), 0, true, "10.0.0.1");
  ASSERT_TRUE(longest->waitFor(5s));
  EXPECT_EQ(longest->error().text(), "");
}

TEST(SessionKeepAlive, PingsWhenQuietAndSurvivesAnsweredPings) {
  FakeBroker broker(testing::acceptAndServe());
  BrokerSession session(shortSettings(broker));  // keep-alive 2 s: checks every 1 s
  const auto up = Clock::now();
  connectOk(session);
  std::this_thread::sleep_for(7500ms);
  auto pings = packetsOfType(broker, 12);
  ASSERT_GE(pings.size(), 2u);
  // First ping when the keep-alive interval has passed; the answered ping refreshes both
  // times, so the next is due a whole interval after it: at the third check after it, or at
  // the second when that check wakes a little late (as it may on a loaded or emulated host).
  EXPECT_GE(pings[0].at - up, 1900ms);
  EXPECT_LE(pings[0].at - up, 3500ms);
  EXPECT_GE(pings[1].at - pings[0].at, 1900ms);
  EXPECT_EQ(broker.connectionCount(), 1u);
  EXPECT_EQ(session.state(), ConnectionState::kConnected);
}

TEST(SessionKeepAlive, UnansweredPingLosesTheConnectionAndReconnects) {
  FakeBroker broker([](FakeConnection& c) {
    if (!c.readPacket(10s)) return;
    c.send(testing::connackBytes(0));
    if (c.index() > 0) {  // later connections are served normally
      while (auto p = c.readPacket(testing::kForever)) {
        if (packetType(*p) == 12) c.send(testing::kPingrespBytes);
      }
      return;
    }
    while (c.readPacket(testing::kForever)) {
    }  // never answers
  });
  BrokerSession session(shortSettings(broker));
  connectOk(session);
  auto connects = waitForPacketsOfType(broker, 1, 2, 10s);
  auto pings = packetsOfType(broker, 12);
  ASSERT_GE(pings.size(), 1u);
  EXPECT_EQ(pings[0].connection, 0u);
  // Only one PINGREQ while it is outstanding.
  std::size_t onFirst = 0;
  for (auto& p : pings) onFirst += p.connection == 0;
  EXPECT_EQ(onFirst, 1u);
  ASSERT_EQ(connects.size(), 2u);
  const auto afterPing = connects[1].at - pings[0].at;
  EXPECT_GE(afterPing, 900ms);  // the ping time-out, judged at a check
  EXPECT_LE(afterPing, 3s);
  EXPECT_EQ(connects[1].bytes, connects[0].bytes);  // the same CONNECT again
  EXPECT_TRUE(waitForState(session, ConnectionState::kConnected, 5s));
}

// The reporter's word of a reconnection: once after each reconnection, none for the first
// connection, and only once publications can go out on the new connection.
TEST(SessionLoss, ReconnectedIsCalledAfterEachReconnectionOnceConnected) {
  FakeBroker broker([](FakeConnection& c) {
    if (!c.readPacket(10s)) return;
    c.send(testing::connackBytes(0));
    if (c.index() < 2) {  // the first two connections are dropped at once
      c.close();
      return;
    }
    while (auto p = c.readPacket(testing::kForever)) {
      if (packetType(*p) == 12) c.send(testing::kPingrespBytes);
    }
  });
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  bool connectedEachTime = true;
  BrokerSession* watched = nullptr;
  SessionConfig config = shortSettings(broker);
  config.observer.connected = [&](const Url&, bool reconnection) {
    if (!reconnection) return;
    const bool connected = watched->state() == ConnectionState::kConnected;
    std::lock_guard lock(mutex);
    ++calls;
    connectedEachTime = connectedEachTime && connected;
    called.notify_all();
  };
  BrokerSession session(config);
  watched = &session;
  connectOk(session);
  ASSERT_EQ(waitForPacketsOfType(broker, 1, 3, 15s).size(), 3u);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(called.wait_for(lock, 10s, [&] { return calls >= 2; }));
  // Nothing more comes while the third connection holds.
  EXPECT_FALSE(called.wait_for(lock, 1s, [&] { return calls > 2; })) << calls << " calls";
  EXPECT_TRUE(connectedEachTime);
}

TEST(SessionKeepAlive, DisconnectPacketAloneIsNoLoss) {
  FakeBroker broker([](FakeConnection& c) {
    if (!c.readPacket(10s)) return;
    c.send(testing::connackBytes(0));
    if (c.index() == 0) {
      c.send(Bytes{0xe0, 0x00});         // DISCONNECT
      c.send(testing::connackBytes(0));  // a second CONNACK is ignored too
    }
    while (auto p = c.readPacket(testing::kForever)) {
      if (packetType(*p) == 12) c.send(testing::kPingrespBytes);
    }
  });
  BrokerSession session(shortSettings(broker));
  connectOk(session);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(broker.connectionCount(), 1u);
  EXPECT_EQ(session.state(), ConnectionState::kConnected);
}

TEST(SessionLoss, StatesSeenByPublishDuringALoss) {
  // The first connection is dropped right after the CONNACK; the next attempts find nothing
  // (refused) for a while, so the session is seen reconnecting.
  std::atomic<bool> refuse{true};
  FakeBroker broker([&refuse](FakeConnection& c) {
    if (!c.readPacket(10s)) return;
    if (c.index() > 0 && refuse.load()) {
      c.send(testing::connackBytes(3));  // server unavailable: the attempt fails
      c.waitClosedByPeer(5s);
      return;
    }
    c.send(testing::connackBytes(0));
    if (c.index() == 0) {
      c.close();
      return;
    }
    while (auto p = c.readPacket(testing::kForever)) {
      if (packetType(*p) == 12) c.send(testing::kPingrespBytes);
    }
  });
  BrokerSession session(shortSettings(broker));
  connectOk(session);
  ASSERT_TRUE(waitForState(session, ConnectionState::kReconnecting, 5s));
  EXPECT_TRUE(session.countsAsConnected());
  auto during = session.publish("host/x", 0, true, "10.0.0.1");
  ASSERT_TRUE(during->waitFor(0ms));
  EXPECT_EQ(during->error().text(), "not Connected");  // nothing reached the broker
  refuse.store(false);
  ASSERT_TRUE(waitForState(session, ConnectionState::kConnected, 10s));
  const auto before = broker.packets().size();
  auto after = session.publish("host/x", 0, true, "10.0.0.1");
  ASSERT_TRUE(after->waitFor(5s));
  EXPECT_EQ(after->error().text(), "");
  ASSERT_TRUE(broker.waitForPacketCount(before + 1, 5s));
  EXPECT_EQ(packetsOfType(broker, 3).size(), 1u);  // only the publication made when connected
}

TEST(SessionLoss, BrokerDroppingAtOnceIsRetriedWithGrowingPauses) {
  FakeBroker broker(acceptThenCloseAfter(1));
  BrokerSession session(shortSettings(broker));
  connectOk(session);
  auto connects = waitForPacketsOfType(broker, 1, 4, 15s);
  ASSERT_GE(connects.size(), 4u);
  // Pauses before the reconnections: none, then 1 s, then 2 s. A loaded machine only adds to
  // each gap, so each is held below the pause that would follow it (1 s, 2 s, 4 s), not to a
  // tight margin.
  const auto gap = [&](std::size_t i) { return connects[i].at - connects[i - 1].at; };
  EXPECT_LT(gap(1), 900ms);
  EXPECT_GE(gap(2), 900ms);
  EXPECT_LT(gap(2), 1900ms);
  EXPECT_GE(gap(3), 1900ms);
  EXPECT_LT(gap(3), 3900ms);
}

// A broker that accepts the first connection and then stops reading from it, until resumed;
// later connections are refused with `laterCode` (-1: served normally).
class StallingBroker {
 public:
  explicit StallingBroker(int laterCode)
      : released_(release_.get_future().share()), broker_([this, laterCode](FakeConnection& c) {
          if (!c.readPacket(10s)) return;
          if (c.index() == 0) {
            c.send(testing::connackBytes(0));
            released_.wait_for(30s);  // reads nothing more
            if (!resumed_.load()) return;
          }
          if (c.index() > 0 && laterCode >= 0) {
            c.send(testing::connackBytes(static_cast<std::uint8_t>(laterCode)));
            c.waitClosedByPeer(10s);
            return;
          }
          if (c.index() > 0) c.send(testing::connackBytes(0));
          while (auto p = c.readPacket(testing::kForever)) {
            if (packetType(*p) == 12) c.send(testing::kPingrespBytes);
          }
        }) {}
  ~StallingBroker() {
    if (!resumed_.load()) release_.set_value();
  }
  FakeBroker& broker() { return broker_; }
  // The first connection reads again, and answers PINGREQs from now on.
  void resume() {
    resumed_.store(true);
    release_.set_value();
  }

 private:
  std::atomic<bool> resumed_{false};
  std::promise<void> release_;
  std::shared_future<void> released_;
  FakeBroker broker_;
};

TEST(SessionLoss, AWriteStuckOnABrokerThatStopsReadingIsFreedByThePingTimeout) {
  StallingBroker stalling(-1);
  BrokerSession session(shortSettings(stalling.broker()));
  connectOk(session);
  testing::HugePublication huge(session);  // stuck in its write
  // The next publication waits behind it, and then for the next connection.
  auto next = session.publish("host/x", 0, true, "10.0.0.1");
  ASSERT_NO_FATAL_FAILURE(testing::expectFreedThenNextSent(huge, *next));
  auto publishes = waitForPacketsOfType(stalling.broker(), 3, 1, 5s);
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0].connection, 1u);
  EXPECT_EQ(publishes[0].bytes, publishBytes("host/x", "10.0.0.1"));
}

// A ping falls due while a publication waits for room in the socket, holding the write turn:
// the ping waits for the turn, goes out after the publication, and is answered, so the
// connection stays. Had it counted as sent without going out, its time-out would have taken
// the connection down.
TEST(SessionKeepAlive, APingDueDuringAPublicationsWriteGoesOutAfterIt) {
  StallingBroker stalling(-1);
  auto settings = shortSettings(stalling.broker());
  settings.keepAlive = 1s;  // a check every 500 ms
  settings.pingTimeout = 3s;
  BrokerSession session(settings);
  connectOk(session);
  const auto up = Clock::now();
  testing::HugePublication huge(session);                          // in its write, holding the turn
  std::this_thread::sleep_until(up + settings.keepAlive + 800ms);  // past the ping's check
  stalling.resume();
  const auto published = huge.completion(10s);
  ASSERT_TRUE(published);
  ASSERT_TRUE(published->waitFor(0ms));
  EXPECT_EQ(published->error().text(), "");
  const auto pings = waitForPacketsOfType(stalling.broker(), 12, 1, 5s);
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings[0].connection, 0u);
  const auto publishes = packetsOfType(stalling.broker(), 3);
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_LT(publishes[0].at, pings[0].at);
  // Past the time-out a ping counted as sent at its check would have had.
  std::this_thread::sleep_until(up + settings.keepAlive + settings.pingTimeout + 1500ms);
  EXPECT_EQ(stalling.broker().connectionCount(), 1u);
  EXPECT_EQ(session.state(), ConnectionState::kConnected);
}

TEST(SessionLoss, AnOfferNoConnectionTakesEndsAtTheHandOverLimit) {
  StallingBroker stalling(3);  // reconnections are refused
  auto settings = shortSettings(stalling.broker());
  settings.handoverLimit = 1500ms;
  BrokerSession session(settings);
  connectOk(session);
  testing::HugePublication huge(session);
  const auto offered = Clock::now();
  auto next = session.publish("host/x", 0, true, "10.0.0.1");
  ASSERT_TRUE(next->waitFor(0ms));
  EXPECT_EQ(next->error().text(), "publish was broken by timeout");
  EXPECT_GE(Clock::now() - offered, 1400ms);
  const auto cut = huge.completion(5s);
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->error().text().find("i/o timeout"), std::string::npos) << cut->error().text();
  EXPECT_TRUE(packetsOfType(stalling.broker(), 3).empty());
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

std::size_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

TEST(SessionLoss, HundredsOfLossCyclesLeaveNoDescriptorsOrThreadsBehind) {
  constexpr std::size_t kCycles = 300;
  std::atomic<std::size_t> maxFds{0}, maxThreads{0};
  std::thread([] {}).join();  // lets a sanitizer start its own background thread first
  const std::size_t baseFds = openDescriptors();
  const std::size_t baseThreads = threadCount();
  {
    FakeBroker broker([&](FakeConnection& c) {
      if (!c.readPacket(10s)) return;
      c.send(testing::connackBytes(0));
      const auto fds = openDescriptors(), threads = threadCount();
      for (auto* m : {&maxFds, &maxThreads}) {
        auto v = m == &maxFds ? fds : threads;
        auto seen = m->load();
        while (v > seen && !m->compare_exchange_weak(seen, v)) {
        }
      }
      c.close();  // drops the client at once
    });
    auto settings = shortSettings(broker);
    settings.maxReconnectInterval = 1ms;  // no waiting between cycles
    BrokerSession session(settings);
    connectOk(session);
    ASSERT_TRUE(broker.waitForConnections(kCycles, 60s)) << broker.connectionCount();
  }
  std::printf(
      "after %zu loss cycles: descriptors %zu (baseline %zu, peak %zu), threads %zu "
      "(baseline %zu, peak %zu)\n",
      kCycles, openDescriptors(), baseFds, maxFds.load(), threadCount(), baseThreads,
      maxThreads.load());
  EXPECT_EQ(openDescriptors(), baseFds);
  EXPECT_LE(threadCount(), baseThreads);  // an emulator may end threads of its own meanwhile
  // At any moment: the listener, one connection each side, and a few threads: the broker's
  // acceptor and the handlers of at most two connections (one ending, one starting), the
  // session's supervisor and at most one name lookup of an open.
  EXPECT_LE(maxFds.load(), baseFds + 6);
  EXPECT_LE(maxThreads.load(), baseThreads + 5);
}

}  // namespace
}  // namespace ostrel
