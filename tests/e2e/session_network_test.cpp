// The daemon and a real mosquitto in network namespaces of their own, joined by a veth pair: the
// host's address renumbered under the connection, the link cut and restored during a long
// reconnection pause, a capped back-off across two broker outages, and a failover between two
// bridged brokers whose first one is blackholed while the old session's will is still to come.
// Each prints the times it measured.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kHostAddress = "10.77.0.1";
constexpr const char* kBrokerAddress = "10.77.0.2";
constexpr const char* kSecondBrokerAddress = "10.77.0.4";
const std::string kStatusTopic = "host/pi/status";

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The "next try in N s" of a session log line; nullopt for other lines.
std::optional<int> nextTrySeconds(std::string_view line) {
  const auto at = line.rfind("next try in ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::stoi(std::string(line.substr(at + 12)));
}

class SessionNetworkTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    if (const std::string reason = mosquittoUnavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    auto brokerSide = NetNamespace::create();
    ASSERT_TRUE(brokerSide) << brokerSide.error();
    brokerNs_ = std::move(*brokerSide);
    ASSERT_TRUE(ns().addVethPair("host0", *brokerNs_, "broker0"));
    ASSERT_TRUE(ns().addAddress("host0", std::string(kHostAddress) + "/24"));
    ASSERT_TRUE(brokerNs_->addAddress("broker0", std::string(kBrokerAddress) + "/24"));
    ASSERT_TRUE(ns().setLink("host0", true));
    ASSERT_TRUE(brokerNs_->setLink("broker0", true));
  }

  void TearDown() override {
    daemon_.reset();
    subscriber_.reset();
    second_.reset();
    broker_.reset();
  }

  void startBroker() {
    auto broker = Mosquitto::start(*brokerNs_, kBrokerAddress);
    ASSERT_TRUE(broker) << broker.error();
    broker_ = std::move(*broker);
  }

  // Every message on host/# at `address`, as mosquitto_sub -v prints them, with their times.
  void startSubscriber(const std::string& address = kBrokerAddress) {
    auto sub =
        Process::start({"mosquitto_sub", "-h", address, "-v", "-t", "host/#"}, {}, brokerNs_.get());
    ASSERT_TRUE(sub) << sub.error();
    subscriber_ = std::move(*sub);
  }

  void startDaemon(const EnvChanges& extra) {
    auto daemon = Process::start({OSTREL_BINARY}, daemonEnvironment("pi", extra), &ns());
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
  }

  std::string log() const { return daemon_->text(Stream::kStderr); }
  std::string heard() const { return subscriber_->text(Stream::kStdout); }

  // The subscriber's messages on the status topic from `from` on: true for "online".
  std::vector<std::pair<bool, SteadyClock::time_point>> statusSince(
      SteadyClock::time_point from) const {
    std::vector<std::pair<bool, SteadyClock::time_point>> out;
    for (const auto& line : subscriber_->lines(Stream::kStdout)) {
      if (line.at < from) continue;
      if (line.text == kStatusTopic + " online") out.emplace_back(true, line.at);
      if (line.text == kStatusTopic + " offline") out.emplace_back(false, line.at);
    }
    return out;
  }

  // The first line at or after `from` that holds `text` (with `whole`, that is `text`), of the
  // daemon's log or of what the subscriber heard, waited for.
  static std::optional<Process::Line> lineSince(Process& process, Stream stream,
                                                std::string_view text, bool whole,
                                                SteadyClock::time_point from,
                                                std::chrono::milliseconds timeout) {
    const auto until = SteadyClock::now() + timeout;
    for (;;) {
      for (const auto& line : process.lines(stream)) {
        const bool holds = whole ? line.text == text : line.text.find(text) != std::string::npos;
        if (line.at >= from && holds) return line;
      }
      if (SteadyClock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::optional<Process::Line> logLineSince(std::string_view text, SteadyClock::time_point from,
                                            std::chrono::milliseconds timeout) {
    return lineSince(*daemon_, Stream::kStderr, text, false, from, timeout);
  }

  // A whole message ("<topic> <payload>").
  std::optional<Process::Line> heardSince(std::string_view text, SteadyClock::time_point from,
                                          std::chrono::milliseconds timeout) {
    return lineSince(*subscriber_, Stream::kStdout, text, true, from, timeout);
  }

  std::unique_ptr<NetNamespace> brokerNs_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<Mosquitto> second_;
  std::unique_ptr<Process> subscriber_;
  std::unique_ptr<Process> daemon_;
};

// The address the connection leaves from is replaced (ip addr del, then add): the daemon drops
// the connection at once, reconnects from the new address as soon as it is there, and the new
// address and "online" are retained at the broker within 2 s. No report of the new address is
// logged as published before the reconnection, and an "offline" of the old session, if the
// broker publishes one, comes before the last "online".
TEST_F(SessionNetworkTest, RenumberedConnectionIsBackWithTheNewAddressWithinTwoSeconds) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startBroker());
  ASSERT_NO_FATAL_FAILURE(startSubscriber());
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"OSTREL_BROKER", std::string("tcp://") + kBrokerAddress},
                                       {"OSTREL_REPORT_ON_CHANGE", "1"},
                                       {"OSTREL_STATUS_TOPIC", kStatusTopic},
                                       {"OSTREL_LOG_SESSION", "1"}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.1", 15s))
      << log();
  ASSERT_TRUE(heardSince("host/pi 10.77.0.1", {}, 5s)) << heard();
  std::this_thread::sleep_for(1s);

  const auto changed = SteadyClock::now();
  ASSERT_TRUE(ns().ip({"address", "del", "10.77.0.1/24", "dev", "host0"}));
  ASSERT_TRUE(ns().ip({"address", "add", "10.77.0.3/24", "dev", "host0"}));

  const auto report = heardSince("host/pi 10.77.0.3", changed, 10s);
  ASSERT_TRUE(report) << "the new address never reached the broker\n"
                      << heard() << "\nlog:\n"
                      << log();
  const auto reconnected = logLineSince("Reconnected to MQTT broker", changed, 5s);
  ASSERT_TRUE(reconnected) << log();
  std::this_thread::sleep_for(1s);
  const auto statuses = statusSince(changed);
  ASSERT_FALSE(statuses.empty()) << heard();
  EXPECT_TRUE(statuses.back().first) << "the status ends offline\n" << heard();
  const auto online = statuses.back().second;
  EXPECT_LE(seconds(report->at - changed), 2.0) << log();
  EXPECT_LE(seconds(online - changed), 2.0) << heard();

  // No report of the new address is called published before the old connection was given up:
  // each went out on the new one (whose "Reconnected" line may follow its first report).
  const auto lost = logLineSince("lost: local address 10.77.0.1 removed", changed, 1s);
  ASSERT_TRUE(lost) << log();
  for (const auto& line : daemon_->lines(Stream::kStderr)) {
    if (line.text.ends_with("Published IP address: 10.77.0.3")) {
      EXPECT_GE(line.at, lost->at) << log();
    }
  }

  auto retained = readRetained(*brokerNs_, "host/pi", kBrokerAddress);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi 10.77.0.3");
  auto status = readRetained(*brokerNs_, kStatusTopic, kBrokerAddress);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, kStatusTopic + " online");
  std::printf(
      "[ figures  ] renumbered: the new address at the broker %.3f s, online %.3f s after "
      "the change; %zu status messages after it\n",
      seconds(report->at - changed), seconds(online - changed), statuses.size());
}

// The broker goes away and the tries are refused until the pauses have grown to 8 s; the link
// is cut, the broker comes back, and the link is restored during the long pause: the next try
// starts at once, and the host is online within 2 s of the link's return.
TEST_F(SessionNetworkTest, LinkRestoredDuringALongPauseEndsIt) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startBroker());
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"OSTREL_BROKER", std::string("tcp://") + kBrokerAddress},
                                       {"OSTREL_REPORT_ON_CHANGE", "1"},
                                       {"OSTREL_STATUS_TOPIC", kStatusTopic},
                                       {"OSTREL_LOG_SESSION", "1"}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.1", 15s))
      << log();

  broker_->process().signal(SIGKILL);
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "next try in 8 s", 20s)) << log();
  ASSERT_TRUE(ns().setLink("host0", false));
  ASSERT_EQ(broker_->restart(), "");
  ASSERT_NO_FATAL_FAILURE(startSubscriber());
  std::this_thread::sleep_for(1s);

  const auto restored = SteadyClock::now();
  ASSERT_TRUE(ns().setLink("host0", true));
  const auto online = heardSince(kStatusTopic + " online", restored, 15s);
  ASSERT_TRUE(online) << heard() << "\nlog:\n" << log();
  EXPECT_LE(seconds(online->at - restored), 2.0) << log();
  std::printf("[ figures  ] link back during an 8 s pause: online %.3f s after the link\n",
              seconds(online->at - restored));
}

// OSTREL_RECONNECT_MAX=8: during a 20 s outage no pause passes 8 s, and the host is back
// within 8 s of the broker; after 31 s up (more than the 30 s keep-alive) a second, short
// outage starts afresh, where the doubling would have gone on from 8 s.
TEST_F(SessionNetworkTest, CappedBackOffAcrossIncidents) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startBroker());
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"OSTREL_BROKER", std::string("tcp://") + kBrokerAddress},
                                       {"OSTREL_RECONNECT_MAX", "8"},
                                       {"OSTREL_LOG_SESSION", "1"}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.1", 15s))
      << log();

  broker_->process().signal(SIGKILL);
  std::this_thread::sleep_for(20s);
  ASSERT_EQ(broker_->restart(), "");
  const auto firstBack = SteadyClock::now();
  const auto first = logLineSince("Reconnected to MQTT broker", firstBack, 12s);
  ASSERT_TRUE(first) << log();
  int longest = 0;
  for (const auto& line : daemon_->lines(Stream::kStderr)) {
    if (const auto next = nextTrySeconds(line.text)) longest = std::max(longest, *next);
  }
  EXPECT_EQ(longest, 8) << log();
  EXPECT_LE(seconds(first->at - firstBack), 8.5) << log();

  std::this_thread::sleep_for(31s);
  broker_->process().signal(SIGKILL);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(broker_->restart(), "");
  const auto secondBack = SteadyClock::now();
  const auto second = logLineSince("Reconnected to MQTT broker", secondBack, 12s);
  ASSERT_TRUE(second) << log();
  EXPECT_LE(seconds(second->at - secondBack), 2.5) << log();
  std::printf(
      "[ figures  ] capped at 8 s: back %.3f s after a 20 s outage, %.3f s after a "
      "1.5 s one that followed 31 s up; longest pause %d s\n",
      seconds(first->at - firstBack), seconds(second->at - secondBack), longest);
}

// Two mosquittos bridged with "topic host/# both", OSTREL_BROKER=A,B, a status topic. The path
// to A is blackholed: the daemon gives A up by its ping time-out and is online on B at once; A
// publishes the old session's will 45 s after the last packet it received, and the bridge
// brings that "offline" to B. The daemon publishes "online" again after it: the retained
// status ends "online", and "offline" shows for at most 10 s.
TEST_F(SessionNetworkTest, FailoverBetweenBridgedBrokersEndsOnline) {
  if (IsSkipped()) return;
  if (findProgram("nft").empty()) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
  ASSERT_TRUE(brokerNs_->addAddress("broker0", std::string(kSecondBrokerAddress) + "/24"));
  ASSERT_NO_FATAL_FAILURE(startBroker());
  auto second = Mosquitto::start(*brokerNs_, kSecondBrokerAddress, std::nullopt, std::nullopt,
                                 std::string("connection to-a\naddress ") + kBrokerAddress +
                                     ":1883\ntopic host/# both 0\ncleansession true\n");
  ASSERT_TRUE(second) << second.error();
  second_ = std::move(*second);
  ASSERT_NO_FATAL_FAILURE(startSubscriber(kSecondBrokerAddress));
  ASSERT_NO_FATAL_FAILURE(startDaemon(
      {{"OSTREL_BROKER", std::string("tcp://") + kBrokerAddress + ",tcp://" + kSecondBrokerAddress},
       {"OSTREL_STATUS_TOPIC", kStatusTopic},
       {"OSTREL_LOG_SESSION", "1"}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.1", 15s))
      << log();
  ASSERT_TRUE(heardSince(kStatusTopic + " online", {}, 10s)) << heard();

  const auto cut = SteadyClock::now();
  const auto nft = runCommand(ns().execCommand(
      {"nft", std::string("add table inet blackhole; ") +
                  "add chain inet blackhole out { type filter hook output priority 0; }; " +
                  "add rule inet blackhole out ip daddr " + kBrokerAddress + " drop; " +
                  "add chain inet blackhole in { type filter hook input priority 0; }; " +
                  "add rule inet blackhole in ip saddr " + kBrokerAddress + " drop"}));
  ASSERT_TRUE(nft.succeeded()) << nft.output;

  const auto moved = logLineSince("Reconnected to MQTT broker tcp://10.77.0.4", cut, 60s);
  ASSERT_TRUE(moved) << log();
  // The will of A comes 45 s after the last packet A had, at the latest as long after the
  // loss; the daemon's second "online" 50 s after the loss.
  std::this_thread::sleep_for(moved->at + 55s - SteadyClock::now());
  const auto statuses = statusSince(cut);
  ASSERT_FALSE(statuses.empty()) << heard();
  EXPECT_TRUE(statuses.back().first) << "the status ends offline\n" << heard();
  double longestOffline = 0;
  bool sawOffline = false;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (statuses[i].first) continue;
    sawOffline = true;
    const auto until = i + 1 < statuses.size() ? statuses[i + 1].second : SteadyClock::now();
    longestOffline = std::max(longestOffline, seconds(until - statuses[i].second));
  }
  EXPECT_LE(longestOffline, 10.0) << heard();
  auto retained = readRetained(*brokerNs_, kStatusTopic, kSecondBrokerAddress);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, kStatusTopic + " online");
  std::printf(
      "[ figures  ] bridged failover: on B %.3f s after the cut; the old will %s; "
      "offline shown %.3f s at most; the status ends %s\n",
      seconds(moved->at - cut), sawOffline ? "came" : "did not come", longestOffline,
      statuses.back().first ? "online" : "offline");
}

}  // namespace
}  // namespace ostrel::testing
