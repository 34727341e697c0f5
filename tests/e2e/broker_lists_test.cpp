// The daemon with a list of brokers in OSTREL_BROKER, against real mosquittos on loopback
// addresses of its namespace: one that refuses the client (return code 5, a wrong password in
// its URL), a healthy one, and fake brokers that never answer or speak MQTT 3.1.1 only. A
// fallback to MQTT 3.1 is the answer of the broker that asked for it: the brokers after it are
// asked at MQTT 3.1.1 again, at start and at every reconnection. A first connection that fails
// names each broker's failure on one bounded line.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_broker.h"
#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;

constexpr char kPublished[] = "Published IP address: 10.78.0.2";
constexpr char kClientId[] = "ostrel-host-client-lists";
// mosquitto's words for a client connected at MQTT 3.1.1 (p2) and at MQTT 3.1 (p1), clean
// session, keep-alive 30 s.
constexpr char kLevel4[] = "(p2, c1, k30)";
constexpr char kLevel3[] = "(p1, c1, k30)";
// The refusing broker, and the URL that makes it refuse: its user with a wrong password.
constexpr char kRefusingAddress[] = "127.0.0.2";
constexpr char kRefusingUrl[] = "mqtt://reporter:Wrong-4d1c@127.0.0.2:1883";
constexpr char kRefusingShown[] = "mqtt://reporter:****@127.0.0.2:1883";

class BrokerListsTest : public DaemonHostTest {
 protected:
  BrokerListsTest() : DaemonHostTest({.address = "10.78.0.2/24"}) {}

  void SetUp() override {
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    if (auto reason = mosquittoUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  }

  // The mosquitto that admits only "reporter" with another password than the daemon's.
  void startRefusingBroker() {
    auto broker = Mosquitto::start(ns(), kRefusingAddress,
                                   MosquittoUser{"reporter", "Right-9b2e", "host/lists"});
    ASSERT_TRUE(broker) << broker.error();
    refusing_ = std::move(*broker);
  }

  // Waits for `broker` to log the daemon's connection, and expects it at MQTT 3.1.1.
  void expectConnectedAtLevel4(Mosquitto& broker, const char* when) {
    const auto line =
        broker.process().waitForLine(Stream::kStderr, broker.connectedText(kClientId), 40s);
    ASSERT_TRUE(line) << when << ": " << broker.process().text(Stream::kStderr) << daemonLog();
    std::printf("%s: %s\n", when, line->text.c_str());
    EXPECT_NE(line->text.find(kLevel4), std::string::npos) << when << ": " << line->text;
    EXPECT_EQ(line->text.find(kLevel3), std::string::npos) << when << ": " << line->text;
  }

  std::unique_ptr<Mosquitto> refusing_;
};

// The first broker refuses at both levels; the healthy one after it is connected at MQTT 3.1.1,
// and so it is again after a restart of it, when the reconnection passes the refusing one.
TEST_F(BrokerListsTest, ABrokerThatRefusesLowersNoBrokerAfterIt) {
  ASSERT_NO_FATAL_FAILURE(startRefusingBroker());
  ASSERT_NO_FATAL_FAILURE(startMosquitto());
  ASSERT_NO_FATAL_FAILURE(startDaemon(
      "lists", {{"OSTREL_BROKER", std::string(kRefusingUrl) + ",mqtt://" + listen_ + ":1883"}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 30s)) << daemonLog();
  ASSERT_NO_FATAL_FAILURE(expectConnectedAtLevel4(*mosquitto_, "first connection"));

  ASSERT_EQ(mosquitto_->restart(), "");
  ASSERT_NO_FATAL_FAILURE(expectConnectedAtLevel4(*mosquitto_, "reconnection"));
  EXPECT_FALSE(daemon_->exited());
  expectOnlyReportLines("10.78.0.2");
}

// After a broker that refuses, one that speaks MQTT 3.1.1 alone is asked at MQTT 3.1.1, not at
// MQTT 3.1, which it would refuse.
TEST_F(BrokerListsTest, ABrokerOfMqtt311AloneAfterARefusalIsConnected) {
  ASSERT_NO_FATAL_FAILURE(startRefusingBroker());
  ASSERT_NO_FATAL_FAILURE(startFake(speaks311Only()));
  ASSERT_NO_FATAL_FAILURE(startDaemon(
      "lists", {{"OSTREL_BROKER", std::string(kRefusingUrl) + ",mqtt://" + listen_ + ":1883"}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 30s)) << daemonLog();
  ASSERT_TRUE(fake_->waitForPacketCount(1, 5s));
  EXPECT_FALSE(isMqtt31Connect(fake_->packets()[0].bytes));
  expectOnlyReportLines("10.78.0.2");
}

// A first broker that takes the connection and never answers costs its two tries of 30 s (the
// built-in connect time-out); the healthy broker after it is connected at MQTT 3.1.1.
TEST_F(BrokerListsTest, SlowABrokerThatNeverAnswersLowersNoBrokerAfterIt) {
  auto silent = startFakeBroker(
      ns(), [](FakeConnection& c) { c.waitClosedByPeer(kForever); }, "127.0.0.3");
  ASSERT_TRUE(silent) << silent.error();
  ASSERT_NO_FATAL_FAILURE(startMosquitto());
  ASSERT_NO_FATAL_FAILURE(startDaemon(
      "lists", {{"OSTREL_BROKER", "mqtt://127.0.0.3:1883,mqtt://" + listen_ + ":1883"}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 90s)) << daemonLog();
  EXPECT_EQ((*silent)->connectionCount(), 2u);  // at MQTT 3.1.1, then at MQTT 3.1
  ASSERT_NO_FATAL_FAILURE(expectConnectedAtLevel4(*mosquitto_, "after a silent broker"));
}

// Every broker fails: the fatal line names each with its own failure, in the list's order,
// the password masked.
TEST_F(BrokerListsTest, TheFatalLineGivesEachBrokersFailure) {
  ASSERT_NO_FATAL_FAILURE(startRefusingBroker());
  const std::string refused = "mqtt://127.0.0.1:9";  // nothing listens there
  const std::string refusedText =
      refused + ": network Error : dial tcp 127.0.0.1:9: connection refused";
  const std::string refusingText = std::string(kRefusingShown) + ": not Authorized";
  struct Case {
    std::string list;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(kRefusingUrl) + "," + refused, refusingText + "; " + refusedText},
      {refused + "," + kRefusingUrl, refusedText + "; " + refusingText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    ASSERT_NO_FATAL_FAILURE(startDaemon("lists", {{"OSTREL_BROKER", c.list}}));
    std::string line;
    ASSERT_NO_FATAL_FAILURE(awaitFatalExit(30s, line));
    const auto split = splitLogLine(line);
    ASSERT_TRUE(split) << line;
    EXPECT_EQ(split->message, "Error connecting to MQTT broker: " + c.expected);
    EXPECT_EQ(line.find("Wrong-4d1c"), std::string::npos) << line;
  }
}

// A host name of 100 KB makes no 100 KB line: alone, or in a list.
TEST_F(BrokerListsTest, AHugeHostMakesABoundedFatalLine) {
  const std::string huge = "mqtt://" + std::string(100 * 1024, 'h') + ":1883";
  struct Case {
    std::string list;
    std::string prefix;
  };
  // The last one cannot be used at all (a path after the host): its configuration error is
  // bounded as a failed connection is.
  const Case cases[] = {{huge, "Error connecting to MQTT broker: "},
                        {huge + ",mqtt://127.0.0.1:9", "Error connecting to MQTT broker: "},
                        {huge + "/x", "Error in configuration: OSTREL_BROKER: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.size());
    ASSERT_NO_FATAL_FAILURE(startDaemon("lists", {{"OSTREL_BROKER", c.list}}));
    std::string line;
    ASSERT_NO_FATAL_FAILURE(awaitFatalExit(30s, line));
    const auto split = splitLogLine(line);
    ASSERT_TRUE(split) << line.substr(0, 200);
    std::printf("%zu bytes of OSTREL_BROKER: a fatal line of %zu bytes\n", c.list.size(),
                line.size());
    EXPECT_TRUE(split->message.starts_with(c.prefix)) << line.substr(0, 200);
    EXPECT_LE(line.size(), 4200u);
    EXPECT_TRUE(line.ends_with("...") || line.ends_with("connection refused"))
        << line.substr(line.size() > 200 ? line.size() - 200 : 0);
  }
}

}  // namespace
}  // namespace ostrel::testing
