// What the session makes of the host's network, against fake brokers with short settings: the
// removal of its connection's address is a loss at once with a try at once; a link or address
// that comes back ends a reconnection pause, once, without doubling the next; a publication
// written after the address went fails; and, with a status topic, "online" again once an old
// will can have fired.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ip_address.h"
#include "session/broker_session.h"
#include "support/fake_broker.h"
#include "support/heard_observer.h"
#include "support/netns.h"
#include "support/short_settings.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::FakeConnection;
using testing::Heard;
using Kind = NetworkEvent::Kind;
using Bytes = std::vector<std::uint8_t>;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

Ip16 ip(std::string_view text) {
  return *parseIpLiteral(text);
}

void serve(FakeConnection& c) {
  while (auto packet = c.readPacket(testing::kForever)) {
    if (((*packet)[0] >> 4) == 12 && !c.send(testing::kPingrespBytes)) return;
  }
}

// Drops the first connection as soon as it is accepted, and serves the later ones: the loss
// that follows a second loss this soon would call for a pause of 1 s.
void dropFirstThenServe(FakeConnection& c) {
  if (!c.readPacket(10s) || !c.send(testing::connackBytes(0))) return;
  if (c.index() == 0) return;
  serve(c);
}

// The times the broker read each CONNECT.
std::vector<Clock::time_point> connectTimes(const FakeBroker& broker) {
  std::vector<Clock::time_point> out;
  for (const auto& record : broker.packets()) {
    if ((record.bytes[0] >> 4) == 1) out.push_back(record.at);
  }
  return out;
}

struct ChangeCase {
  const char* label;
  NetworkEvent event;
  bool loses;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.label;
}

class WhileConnected : public ::testing::TestWithParam<ChangeCase> {};

// Only the removal of the connection's own address loses it; the try that follows starts at
// once, where a broker's loss this soon after another would wait 1 s.
TEST_P(WhileConnected, OnlyTheConnectionsOwnAddressGoingLosesIt) {
  FakeBroker broker(dropFirstThenServe);
  Heard heard;
  SessionConfig settings = testing::shortSettings(broker.url());
  settings.observer = heard.observer();
  BrokerSession session(settings);
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_EQ(done->error().text(), "");
  ASSERT_TRUE(heard.waitForCount(3, 10s));  // connected, lost, connected
  ASSERT_EQ(heard.events()[2].what, "connected");

  const auto told = Clock::now();
  session.networkChanged(GetParam().event);
  if (!GetParam().loses) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(heard.events().size(), 3u);
    EXPECT_EQ(broker.connectionCount(), 2u);
    EXPECT_EQ(session.state(), ConnectionState::kConnected);
    return;
  }
  ASSERT_TRUE(heard.waitForCount(5, 5s));
  const auto events = heard.events();
  EXPECT_EQ(events[3].what, "lost");
  EXPECT_EQ(events[3].text, "local address 127.0.0.1 removed");
  EXPECT_LT(seconds(events[3].at - told), 0.1);
  EXPECT_LT(seconds(events[3].nextTry - events[3].at), 0.05) << "a pause before the next try";
  EXPECT_EQ(events[4].what, "connected");
  EXPECT_LT(seconds(events[4].at - told), 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WhileConnected,
    ::testing::Values(
        ChangeCase{
            "TheConnectionsAddressRemoved", {Kind::kAddressRemoved, ip("127.0.0.1"), 1}, true},
        ChangeCase{"AnotherAddressRemoved", {Kind::kAddressRemoved, ip("10.20.30.40"), 2}, false},
        ChangeCase{"TheSameAddressAsIpv6", {Kind::kAddressRemoved, ip("::1"), 1}, false},
        ChangeCase{"AnAddressAdded", {Kind::kAddressAdded, ip("127.0.0.1"), 1}, false},
        ChangeCase{"ALinkUp", {Kind::kLinkUp, {}, 1}, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Accepts the first connection and drops it at once; refuses every later one.
void acceptOnceThenRefuse(FakeConnection& c) {
  if (!c.readPacket(10s)) return;
  if (c.index() == 0) {
    c.send(testing::connackBytes(0));
    return;
  }
  c.send(testing::connackBytes(5));
  c.waitClosedByPeer(10s);
}

// The first failed try after `after` whose pause is at least `atLeast`, waited for.
std::optional<Heard::Event> failureWithPause(Heard& heard, Clock::duration atLeast,
                                             Clock::time_point after = {}) {
  for (std::size_t n = 1; heard.waitForCount(n, 20s); ++n) {
    const auto event = heard.events()[n - 1];
    if (event.what == "tryFailed" && event.at > after && event.nextTry - event.at >= atLeast) {
      return event;
    }
  }
  return std::nullopt;
}

struct BackCase {
  const char* label;
  NetworkEvent event;
  double jitter;
};

void PrintTo(const BackCase& c, std::ostream* os) {
  *os << c.label;
}

class DuringAPause : public ::testing::TestWithParam<BackCase> {};

// A link up or an address added during a pause of 4 s (the third after failed tries) starts the
// next try at once (with a jitter, within the first try's window of jitter · 1 s); a second
// event of the same pause changes nothing. The try is refused again: the pause after it is 4 s
// again, not 8 s, and it runs out in full though the link goes on flapping.
TEST_P(DuringAPause, TheNetworksReturnStartsTheNextTry) {
  FakeBroker broker(acceptOnceThenRefuse);
  Heard heard;
  SessionConfig settings = testing::shortSettings(broker.url());
  settings.reconnectJitter = GetParam().jitter;
  settings.observer = heard.observer();
  BrokerSession session(settings);
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_EQ(done->error().text(), "");

  const auto failed = failureWithPause(heard, 3500ms);
  ASSERT_TRUE(failed);
  std::this_thread::sleep_for(200ms);
  const auto told = Clock::now();
  session.networkChanged(GetParam().event);
  session.networkChanged(GetParam().event);
  const auto tries = broker.connectionCount();
  ASSERT_TRUE(broker.waitForConnections(tries + 1, 5s));
  const auto connects = connectTimes(broker);
  const double window = GetParam().jitter * 1.0 + 0.3;
  EXPECT_LT(seconds(connects.back() - told), window)
      << "the pause ran until " << seconds(failed->nextTry - told) << " s after the event";
  if (GetParam().jitter > 0) return;

  // The tries before the event came 1 s, 2 s and 4 s apart: the cut pause was 4 s.
  const auto repeat = failureWithPause(heard, 0ms, told);
  ASSERT_TRUE(repeat);
  EXPECT_NEAR(seconds(repeat->nextTry - repeat->at), 4.0, 0.1);
  // A flapping link during the repeat: the next try waits for its end. The flaps stop short of
  // it, and a try between the first flap and the pause's end is theirs, however slow the
  // machine.
  const auto flapsFrom = Clock::now();
  const auto flapsUntil = std::min(flapsFrom + 2s, repeat->nextTry - 300ms);
  while (Clock::now() < flapsUntil) {
    session.networkChanged({Kind::kLinkUp, {}, 1});
    std::this_thread::sleep_for(100ms);
  }
  for (const auto at : connectTimes(broker)) {
    EXPECT_FALSE(at > flapsFrom && at < repeat->nextTry - 100ms)
        << "a flapping link cut the repeat short, " << seconds(repeat->nextTry - at)
        << " s before its end";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DuringAPause,
    ::testing::Values(BackCase{"LinkUp", {Kind::kLinkUp, {}, 2}, 0},
                      BackCase{"AddressAdded", {Kind::kAddressAdded, ip("10.1.0.7"), 2}, 0},
                      BackCase{"LinkUpWithAJitter", {Kind::kLinkUp, {}, 2}, 0.5}),
    [](const auto& info) { return std::string(info.param.label); });

// The network's return told between a failed try and the pause after it (here from the
// observer of that failure, which runs right before the pause) ends that pause all the same.
TEST(NetworkBack, BetweenAFailedTryAndItsPauseEndsThatPause) {
  FakeBroker broker(acceptOnceThenRefuse);
  SessionConfig settings = testing::shortSettings(broker.url());
  BrokerSession* self = nullptr;
  std::atomic<int> failures{0};
  std::atomic<std::int64_t> toldAt{0};
  settings.observer.tryFailed = [&](const Error&, Clock::time_point) {
    // The third failure's pause is 4 s.
    if (++failures != 3) return;
    toldAt = Clock::now().time_since_epoch().count();
    self->networkChanged({Kind::kLinkUp, {}, 2});
  };
  BrokerSession session(settings);
  self = &session;
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_EQ(done->error().text(), "");
  // The next try after the event: at once, not 4 s later.
  std::optional<Clock::time_point> next;
  const auto until = Clock::now() + 15s;
  while (!next && Clock::now() < until) {
    if (toldAt != 0) {
      const Clock::time_point told{Clock::duration(toldAt.load())};
      for (const auto at : connectTimes(broker)) {
        if (at > told) next = at;
      }
      if (!next && Clock::now() > told + 3s) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(toldAt.load(), 0) << "no third failed try";
  const Clock::time_point told{Clock::duration(toldAt.load())};
  ASSERT_TRUE(next) << "no try within 3 s of the event: the 4 s pause was waited out";
  EXPECT_LT(seconds(*next - told), 0.5);
}

// The broker's PUBLISH of "online" on `topic`.
bool isOnline(const Bytes& packet) {
  static const std::string tail = "host/pi/statusonline";
  return (packet[0] & 0xf0) == 0x30 && packet.size() > tail.size() &&
         std::equal(tail.begin(), tail.end(), packet.end() - static_cast<long>(tail.size()));
}

// The first connection's broker stops answering: the ping's time-out loses it, and the second
// connection, served, publishes "online" at its start, and again 1.5 × the keep-alive + 5 s
// (8 s) after each instant the first broker may have heard from the session for the last time:
// its CONNECT (nothing sent after it was answered), the last packet sent (the ping) and the
// loss.
TEST(StatusAfterALoss, OnlineAgainOnceTheOldWillCanHaveFired) {
  FakeBroker broker([](FakeConnection& c) {
    if (!c.readPacket(10s) || !c.send(testing::connackBytes(0))) return;
    if (c.index() == 0) {
      while (c.readPacket(10s)) {
      }
      return;
    }
    serve(c);
  });
  Heard heard;
  SessionConfig settings = testing::shortSettings(broker.url());
  settings.statusTopic = "host/pi/status";
  settings.observer = heard.observer();
  BrokerSession session(settings);
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_EQ(done->error().text(), "");
  ASSERT_TRUE(heard.waitForCount(3, 10s));
  const auto lostAt = heard.events()[1].at;
  ASSERT_EQ(heard.events()[1].what, "lost");

  std::this_thread::sleep_for(lostAt + 9s - Clock::now());
  std::vector<Clock::time_point> sentOnFirst;
  std::vector<Clock::time_point> onlines;
  for (const auto& record : broker.packets()) {
    if (record.connection == 0) sentOnFirst.push_back(record.at);
    if (record.connection == 1 && isOnline(record.bytes)) onlines.push_back(record.at);
  }
  ASSERT_GE(sentOnFirst.size(), 2u);  // the CONNECT ... the ping
  ASSERT_EQ(onlines.size(), 4u);
  EXPECT_LT(seconds(onlines[0] - lostAt), 0.2);
  EXPECT_NEAR(seconds(onlines[1] - sentOnFirst.front()), 8.0, 0.2);
  EXPECT_NEAR(seconds(onlines[2] - sentOnFirst.back()), 8.0, 0.2);
  EXPECT_NEAR(seconds(onlines[3] - lostAt), 8.0, 0.2);
}

// A host whose connection leaves through a veth pair to the broker's namespace: a publication
// written after the connection's address was removed, before anything told the session,
// fails with the loss instead of passing for published.
// The host 10.9.0.1 on host0, the broker (served) 10.9.0.2 on broker0 in a namespace of its own.
class AddressGone : public testing::NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    auto brokerSide = testing::NetNamespace::create();
    ASSERT_TRUE(brokerSide) << brokerSide.error();
    brokerSide_ = std::move(*brokerSide);
    ASSERT_TRUE(ns().addVethPair("host0", *brokerSide_, "broker0"));
    ASSERT_TRUE(ns().addAddress("host0", "10.9.0.1/24"));
    ASSERT_TRUE(brokerSide_->addAddress("broker0", "10.9.0.2/24"));
    ASSERT_TRUE(ns().setLink("host0", true));
    ASSERT_TRUE(brokerSide_->setLink("broker0", true));
    auto broker = testing::startFakeBroker(
        *brokerSide_,
        [](FakeConnection& c) {
          if (!c.readPacket(10s)) return;
          c.send(testing::connackBytes(0));
          serve(c);
        },
        "10.9.0.2");
    ASSERT_TRUE(broker) << broker.error();
    broker_ = std::move(*broker);
  }
  void TearDown() override { broker_.reset(); }

  std::unique_ptr<testing::NetNamespace> brokerSide_;
  std::unique_ptr<FakeBroker> broker_;
};

TEST_F(AddressGone, APublicationWrittenAfterItFails) {
  if (IsSkipped()) return;

  const std::string entered = ns().runInside([&] {
    SessionConfig settings = testing::shortSettings("tcp://10.9.0.2:1883", 30s);
    settings.followNetwork = true;
    BrokerSession session(settings);
    auto done = session.connect();
    ASSERT_TRUE(done->waitFor(10s));
    ASSERT_EQ(done->error().text(), "");
    auto before = session.publish("host/pi", 0, true, "10.9.0.1");
    ASSERT_TRUE(before->waitFor(5s));
    EXPECT_EQ(before->error().text(), "");

    ASSERT_TRUE(ns().ip({"address", "del", "10.9.0.1/24", "dev", "host0"}));
    auto after = session.publish("host/pi", 0, true, "10.9.0.1");
    ASSERT_TRUE(after->waitFor(5s));
    EXPECT_EQ(after->error().text(), "local address 10.9.0.1 removed");
    EXPECT_NE(session.state(), ConnectionState::kConnected);
    session.stop();
  });
  ASSERT_EQ(entered, "");
}

// A reconnection whose open waits on a link that is down (its SYN lost, the next one seconds
// away): the link's return starts the open afresh, and the session is back at once, not at
// the next retransmission.
TEST_F(AddressGone, AnOpenPendingOnADownLinkStartsAfreshWhenTheLinkReturns) {
  if (IsSkipped()) return;
  // The broker's link-layer address given, so that the SYNs into the link without a carrier
  // wait for their retransmission rather than for an address resolution that fails.
  const auto link =
      testing::runCommand(brokerSide_->execCommand({"cat", "/sys/class/net/broker0/address"}));
  ASSERT_TRUE(link.succeeded()) << link.output;
  const std::string mac = link.output.substr(0, link.output.find('\n'));
  ASSERT_TRUE(
      ns().ip({"neigh", "replace", "10.9.0.2", "lladdr", mac, "dev", "host0", "nud", "permanent"}));

  const std::string entered = ns().runInside([&] {
    Heard heard;
    SessionConfig settings = testing::shortSettings("tcp://10.9.0.2:1883", 30s);
    settings.dialTimeout = 30s;
    settings.connectTimeout = 30s;
    settings.observer = heard.observer();
    BrokerSession session(settings);
    auto done = session.connect();
    ASSERT_TRUE(done->waitFor(10s));
    ASSERT_EQ(done->error().text(), "");

    // The link loses its carrier (the far end down, as a cable pulled at the switch); the
    // session's address is removed as far as it is told, so that it tries again at once, and
    // its SYN goes into the link without a carrier.
    ASSERT_TRUE(brokerSide_->setLink("broker0", false));
    session.networkChanged({Kind::kAddressRemoved, ip("10.9.0.1"), 2});
    ASSERT_TRUE(heard.waitForCount(2, 5s));
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(heard.events().size(), 2u) << "the open did not wait on the down link";

    const auto restored = Clock::now();
    ASSERT_TRUE(brokerSide_->setLink("broker0", true));
    session.networkChanged({Kind::kLinkUp, {}, 2});
    ASSERT_TRUE(heard.waitForCount(3, 10s));
    const auto back = heard.events()[2];
    EXPECT_EQ(back.what, "connected");
    // Left to the kernel, the SYN held back went out 0.6 s after the carrier's return here.
    EXPECT_LT(seconds(back.at - restored), 0.3);
    std::printf("[ figures  ] an open pending on a down link: connected %.3f s after its return\n",
                seconds(back.at - restored));
    session.stop();
  });
  ASSERT_EQ(entered, "");
}

}  // namespace
}  // namespace ostrel
