// An establishment over a list of brokers: the opens of the brokers race, the list's order is
// their preference, and a broker that refuses or never answers the connect exchange passes the
// try on to the brokers after it, which start at the level in use again.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/resolver.h"
#include "session/establishment.h"
#include "support/dropping_port.h"
#include "support/fake_broker.h"
#include "support/fake_proxy.h"
#include "support/short_settings.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::FakeConnection;

// What stands at one place of the list.
enum class Entry {
  kAccepts,        // a broker that accepts the CONNECT
  kDropsSyns,      // a host that is down: its connection requests are dropped
  kRefusesTcp,     // a port nobody listens on
  kRefusesMqtt,    // a broker that answers every CONNECT with return code 5
  kNeverAnswers,   // a broker that takes the connection and never answers the CONNECT
  kUnknownName,    // a host name that does not resolve
  kSpeaks311Only,  // a broker that refuses an MQTT 3.1 CONNECT with return code 1
};

// The peer behind one entry, kept for as long as the test runs.
struct Peer {
  std::unique_ptr<FakeBroker> broker;
  std::unique_ptr<testing::DroppingPort> dropping;
  std::unique_ptr<testing::RefusingPort> refusing;
  std::string url;
};

Peer peerFor(Entry entry) {
  Peer peer;
  const auto makeBroker = [&peer](FakeBroker::Handler handler) {
    peer.broker = std::make_unique<FakeBroker>(std::move(handler));
    peer.url = peer.broker->url();
  };
  switch (entry) {
    case Entry::kAccepts:
      makeBroker(testing::acceptAndServe());
      break;
    case Entry::kRefusesMqtt:
      makeBroker(testing::refuseWith(5));
      break;
    case Entry::kNeverAnswers:
      makeBroker([](FakeConnection& c) { c.waitClosedByPeer(testing::kForever); });
      break;
    case Entry::kDropsSyns:
      peer.dropping = std::make_unique<testing::DroppingPort>();
      peer.url = "tcp://127.0.0.1:" + std::to_string(peer.dropping->port());
      break;
    case Entry::kRefusesTcp:
      peer.refusing = std::make_unique<testing::RefusingPort>();
      peer.url = "tcp://127.0.0.1:" + std::to_string(peer.refusing->port());
      break;
    case Entry::kUnknownName:
      peer.url = "tcp://no-such-host..invalid:1883";
      break;
    case Entry::kSpeaks311Only:
      makeBroker(testing::speaks311Only());
      break;
  }
  return peer;
}

struct ListCase {
  const char* name;
  std::vector<Entry> entries;
  std::size_t acceptedBy;                // the entry whose broker accepts
  std::vector<std::size_t> connections;  // TCP connections each fake broker saw (others: 0)
  std::uint8_t lockedLevel;
};

void PrintTo(const ListCase& c, std::ostream* out) {
  *out << c.name;
}

class BrokerRace : public ::testing::TestWithParam<ListCase> {};

// The times are the built-in ones but for the connect time-out, so that a broker that never answers
// costs a short try, while a host that drops the connection requests would cost the whole dial
// time-out if the next broker waited for it.
TEST_P(BrokerRace, TheFirstBrokerThatAnswersIsTakenWithoutWaitingForTheOnesBeforeIt) {
  const ListCase& c = GetParam();
  std::vector<Peer> peers;
  SessionConfig settings = testing::shortSettings("tcp://127.0.0.1:1");
  settings.brokers.clear();
  for (Entry entry : c.entries) {
    peers.push_back(peerFor(entry));
    settings.addBroker(peers.back().url);
  }
  settings.dialTimeout = 30s;
  settings.connectTimeout = 1s;

  Resolver resolver;
  ProtocolLevel level;
  AcceptedBrokers accepted;
  const auto start = Clock::now();
  AttemptResult result = establishmentAttempt(settings, level, accepted, resolver);
  const auto took = Clock::now() - start;

  ASSERT_TRUE(result.stream) << result.error.text();
  EXPECT_EQ(result.error.text(), "");
  EXPECT_EQ((*result.stream).remoteAddress(),
            "127.0.0.1:" + std::to_string(peers[c.acceptedBy].broker->port()));
  EXPECT_EQ(level.level(), c.lockedLevel);
  // Generous for a loaded machine; the dial time-out of 30 s is what a wait for a host that
  // drops the requests would cost.
  EXPECT_LT(took, 10s);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (!peers[i].broker) continue;
    EXPECT_EQ(peers[i].broker->connectionCount(), c.connections.at(i)) << "entry " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokerRace,
    ::testing::Values(
        // The first broker is preferred: the second is not even connected to.
        ListCase{"FirstOfTwoThatAccept", {Entry::kAccepts, Entry::kAccepts}, 0, {1, 0}, 4},
        ListCase{
            "PastAHostThatDropsTheRequests", {Entry::kDropsSyns, Entry::kAccepts}, 1, {0, 1}, 4},
        ListCase{"PastTwoHostsThatDropTheRequests",
                 {Entry::kDropsSyns, Entry::kDropsSyns, Entry::kAccepts},
                 2,
                 {0, 0, 1},
                 4},
        ListCase{"PastARefusedPort", {Entry::kRefusesTcp, Entry::kAccepts}, 1, {0, 1}, 4},
        ListCase{
            "PastANameThatDoesNotResolve", {Entry::kUnknownName, Entry::kAccepts}, 1, {0, 1}, 4},
        // Refused at level 4 and at level 3, the fallback was that broker's answer: the next
        // broker is tried at level 4 again.
        ListCase{"PastABrokerThatRefuses", {Entry::kRefusesMqtt, Entry::kAccepts}, 1, {2, 1}, 4},
        ListCase{
            "PastABrokerThatNeverAnswers", {Entry::kNeverAnswers, Entry::kAccepts}, 1, {2, 1}, 4},
        ListCase{"PastABrokerThatRefusesToOneThatSpeaks311Only",
                 {Entry::kRefusesMqtt, Entry::kSpeaks311Only},
                 1,
                 {2, 1},
                 4},
        ListCase{"PastTwoBrokersThatRefuse",
                 {Entry::kRefusesMqtt, Entry::kNeverAnswers, Entry::kSpeaks311Only},
                 2,
                 {2, 2, 1},
                 4},
        // After the refusal the race goes on past the host that drops the requests.
        ListCase{"PastARefusalAndThenAHostThatDropsTheRequests",
                 {Entry::kRefusesMqtt, Entry::kDropsSyns, Entry::kAccepts},
                 2,
                 {2, 0, 1},
                 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A broker that lost the race is raced again once the winner has refused: here the first
// broker answers its connection requests only after a while, and the second refuses the CONNECT.
TEST(BrokerRace, TheBrokersThatLostTheRaceAreTriedAgainAfterARefusal) {
  testing::DroppingPort late;
  const std::uint16_t latePort = late.port();
  FakeBroker refusing(testing::refuseWith(5));
  SessionConfig settings = testing::shortSettings("tcp://127.0.0.1:" + std::to_string(latePort));
  settings.addBroker(refusing.url());
  settings.dialTimeout = 30s;
  // The first broker starts accepting after the race has gone to the second one.
  std::unique_ptr<FakeBroker> served;
  std::thread starter([&] {
    std::this_thread::sleep_for(600ms);  // a broker that comes up late, not a wait for a result
    served = std::make_unique<FakeBroker>(testing::acceptAndServe(), late.releaseListener());
  });
  Resolver resolver;
  ProtocolLevel level;
  AcceptedBrokers accepted;
  AttemptResult result = establishmentAttempt(settings, level, accepted, resolver);
  starter.join();
  ASSERT_TRUE(result.stream) << result.error.text();
  EXPECT_EQ(result.stream->remoteAddress(), "127.0.0.1:" + std::to_string(latePort));
  EXPECT_EQ(refusing.connectionCount(), 2u);  // level 4, then level 3
}

// A level locked by an acceptance stays locked: a later attempt asks every broker at that
// level, and a refusal is not followed by a fallback.
TEST(BrokerRace, ALevelLockedAtMqtt31HoldsForEveryBrokerOfLaterAttempts) {
  FakeBroker speaks31Only([](FakeConnection& c) {
    auto connect = c.readPacket(testing::kForever);
    if (connect && c.send(testing::connackBytes(testing::isMqtt31Connect(*connect) ? 0 : 1))) {
      c.waitClosedByPeer(testing::kForever);
    }
  });
  FakeBroker refusing(testing::refuseWith(5));
  FakeBroker accepting(testing::acceptAndServe());
  Resolver resolver;
  ProtocolLevel level;
  AcceptedBrokers accepted;
  SessionConfig first = testing::shortSettings(speaks31Only.url());
  AttemptResult locked = establishmentAttempt(first, level, accepted, resolver);
  ASSERT_TRUE(locked.stream) << locked.error.text();
  ASSERT_TRUE(level.locked());
  ASSERT_EQ(level.level(), 3);

  SessionConfig later = testing::shortSettings(refusing.url());
  later.addBroker(accepting.url());
  AttemptResult result = establishmentAttempt(later, level, accepted, resolver);
  ASSERT_TRUE(result.stream) << result.error.text();
  EXPECT_EQ(refusing.connectionCount(), 1u);  // no fallback once locked
  ASSERT_TRUE(accepting.waitForPacketCount(1, 5s));
  EXPECT_TRUE(testing::isMqtt31Connect(accepting.packets()[0].bytes));
  EXPECT_EQ(level.level(), 3);
}

// When no broker of the list answers, the attempt's error gives each broker's failure, in the
// list's order, after its URL.
TEST(BrokerRace, EveryBrokerFailingGivesEachBrokersFailure) {
  testing::RefusingPort refusedTcp;
  FakeBroker refusing(testing::refuseWith(5));
  FakeBroker silent([](FakeConnection& c) { c.waitClosedByPeer(testing::kForever); });
  const std::string refusedUrl = "tcp://127.0.0.1:" + std::to_string(refusedTcp.port());
  SessionConfig settings = testing::shortSettings(refusing.url());
  settings.addBroker(refusedUrl);
  settings.addBroker(silent.url());
  settings.connectTimeout = 500ms;
  Resolver resolver;
  ProtocolLevel level;
  AcceptedBrokers accepted;
  AttemptResult result = establishmentAttempt(settings, level, accepted, resolver);
  EXPECT_FALSE(result.stream);
  EXPECT_EQ(result.returnCode, kNetworkErrorCode);
  // The silent broker's read names the connection: its local port is the system's choice.
  const std::string text = result.error.text();
  EXPECT_TRUE(text.starts_with(
      refusing.url() + ": not Authorized; " + refusedUrl +
      ": network Error : dial tcp 127.0.0.1:" + std::to_string(refusedTcp.port()) +
      ": connection refused; " + silent.url() + ": network Error : read tcp 127.0.0.1:"))
      << text;
  EXPECT_TRUE(text.ends_with("->127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout"))
      << text;
  EXPECT_FALSE(level.locked());
}

// With one broker the attempt's error is that broker's failure alone, as it always was.
TEST(BrokerRace, OneBrokerFailingGivesItsFailureAlone) {
  testing::RefusingPort refusedTcp;
  SessionConfig settings =
      testing::shortSettings("tcp://127.0.0.1:" + std::to_string(refusedTcp.port()));
  Resolver resolver;
  ProtocolLevel level;
  AcceptedBrokers accepted;
  AttemptResult result = establishmentAttempt(settings, level, accepted, resolver);
  EXPECT_EQ(result.error.text(), "network Error : dial tcp 127.0.0.1:" +
                                     std::to_string(refusedTcp.port()) + ": connection refused");
}

// Hosts that all drop the requests end the open at the dial time-out, each named in the error.
TEST(BrokerRace, HostsThatAllDropTheRequestsEndAtTheDialTimeOut) {
  testing::DroppingPort first;
  testing::DroppingPort second;
  const std::string firstUrl = "tcp://127.0.0.1:" + std::to_string(first.port());
  const std::string secondUrl = "tcp://127.0.0.1:" + std::to_string(second.port());
  SessionConfig settings = testing::shortSettings(firstUrl);
  settings.addBroker(secondUrl);
  settings.dialTimeout = 600ms;
  Resolver resolver;
  ProtocolLevel level;
  AcceptedBrokers accepted;
  const auto start = Clock::now();
  AttemptResult result = establishmentAttempt(settings, level, accepted, resolver);
  EXPECT_FALSE(result.stream);
  EXPECT_EQ(result.error.text(),
            firstUrl + ": network Error : dial tcp 127.0.0.1:" + std::to_string(first.port()) +
                ": i/o timeout; " + secondUrl + ": network Error : dial tcp 127.0.0.1:" +
                std::to_string(second.port()) + ": i/o timeout");
  EXPECT_GE(Clock::now() - start, 600ms);
}

// Each try of the attempt is announced first, with the longest it may take: here a broker that
// never answers (its try and its fallback's), then one that accepts.
TEST(BrokerRace, EachTryIsAnnouncedWithItsLongestTime) {
  FakeBroker silent([](FakeConnection& c) { c.waitClosedByPeer(testing::kForever); });
  FakeBroker accepting(testing::acceptAndServe());
  SessionConfig settings = testing::shortSettings(silent.url());
  settings.addBroker(accepting.url());
  settings.connectTimeout = 500ms;
  settings.dialTimeout = 3s;
  std::vector<std::chrono::milliseconds> announced;
  std::vector<std::size_t> connectionsSeen;  // by the silent broker, at each announcement
  Resolver resolver;
  ProtocolLevel level;
  AcceptedBrokers accepted;
  AttemptResult result = establishmentAttempt(settings, level, accepted, resolver,
                                              [&](std::chrono::milliseconds longest) {
                                                announced.push_back(longest);
                                                connectionsSeen.push_back(silent.connectionCount());
                                              });
  ASSERT_TRUE(result.stream) << result.error.text();
  EXPECT_EQ(announced, std::vector<std::chrono::milliseconds>(3, 3s));
  // Before each try, not after: the silent broker had seen no connection, then one.
  ASSERT_EQ(connectionsSeen.size(), 3u);
  EXPECT_EQ(connectionsSeen[0], 0u);
  EXPECT_EQ(connectionsSeen[1], 1u);
}

}  // namespace
}  // namespace ostrel
