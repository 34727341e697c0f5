// An establishment over a list of brokers: the opens of the brokers race, the list's order is
// their preference, and a broker that refuses or never answers the handshake passes the try on
// to the brokers after it.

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
  kAccepts,       // a broker that accepts the CONNECT
  kDropsSyns,     // a host that is down: its connection requests are dropped
  kRefusesTcp,    // a port nobody listens on
  kRefusesMqtt,   // a broker that answers every CONNECT with return code 5
  kNeverAnswers,  // a broker that takes the connection and never answers the CONNECT
  kUnknownName,   // a host name that does not resolve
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

// The times are the built-in ones but for the handshake's, so that a broker that never answers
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
  const auto start = Clock::now();
  AttemptResult result = establishmentAttempt(settings, level, resolver);
  const auto took = Clock::now() - start;

  ASSERT_TRUE(result.socket) << result.error.text();
  EXPECT_EQ(result.error.text(), "");
  EXPECT_EQ((*result.socket).remoteAddress(),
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
        // Refused at level 4 and at level 3, the next broker is tried at level 3.
        ListCase{"PastABrokerThatRefuses", {Entry::kRefusesMqtt, Entry::kAccepts}, 1, {2, 1}, 3},
        ListCase{
            "PastABrokerThatNeverAnswers", {Entry::kNeverAnswers, Entry::kAccepts}, 1, {2, 1}, 3},
        // After the refusal the race goes on past the host that drops the requests.
        ListCase{"PastARefusalAndThenAHostThatDropsTheRequests",
                 {Entry::kRefusesMqtt, Entry::kDropsSyns, Entry::kAccepts},
                 2,
                 {2, 0, 1},
                 3}),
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
  AttemptResult result = establishmentAttempt(settings, level, resolver);
  starter.join();
  ASSERT_TRUE(result.socket) << result.error.text();
  EXPECT_EQ(result.socket->remoteAddress(), "127.0.0.1:" + std::to_string(latePort));
  EXPECT_EQ(refusing.connectionCount(), 2u);  // level 4, then level 3
}

// When no broker of the list answers, the last failure is the attempt's error.
TEST(BrokerRace, EveryBrokerFailingGivesTheLastFailure) {
  testing::RefusingPort first;
  testing::RefusingPort second;
  SessionConfig settings =
      testing::shortSettings("tcp://127.0.0.1:" + std::to_string(first.port()));
  settings.addBroker("tcp://127.0.0.1:" + std::to_string(second.port()));
  Resolver resolver;
  ProtocolLevel level;
  AttemptResult result = establishmentAttempt(settings, level, resolver);
  EXPECT_FALSE(result.socket);
  EXPECT_EQ(result.returnCode, kNetworkErrorCode);
  EXPECT_EQ(result.error.text(), "network Error : dial tcp 127.0.0.1:" +
                                     std::to_string(second.port()) + ": connection refused");
  EXPECT_FALSE(level.locked());
}

// Hosts that all drop the requests end the open at the dial time-out, named by the first.
TEST(BrokerRace, HostsThatAllDropTheRequestsEndAtTheDialTimeOut) {
  testing::DroppingPort first;
  testing::DroppingPort second;
  SessionConfig settings =
      testing::shortSettings("tcp://127.0.0.1:" + std::to_string(first.port()));
  settings.addBroker("tcp://127.0.0.1:" + std::to_string(second.port()));
  settings.dialTimeout = 600ms;
  Resolver resolver;
  ProtocolLevel level;
  const auto start = Clock::now();
  AttemptResult result = establishmentAttempt(settings, level, resolver);
  EXPECT_FALSE(result.socket);
  EXPECT_EQ(result.error.text(),
            "network Error : dial tcp 127.0.0.1:" + std::to_string(first.port()) + ": i/o timeout");
  EXPECT_GE(Clock::now() - start, 600ms);
}

}  // namespace
}  // namespace ostrel
