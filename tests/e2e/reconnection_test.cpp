// How the real binary keeps its broker session: reconnection after the broker went away, with
// its growing pauses; the unanswered ping that gives a silent broker up; and the next report
// reaching a broker that came back. The tests named Slow wait for the keep-alive or for the
// 60 s report tick and take up to about 70 s each.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Stream = Process::Stream;
using SteadyClock = std::chrono::steady_clock;

// The identifier of the host named pi, which every test here runs.
constexpr std::string_view kClientId = "ostrel-host-client-pi";

Bytes connectBytes(std::string_view protocol, std::uint8_t level) {
  const auto idLength = static_cast<std::uint8_t>(kClientId.size());
  const auto length = static_cast<std::uint8_t>(2 + protocol.size() + 4 + 2 + idLength);
  Bytes bytes{0x10, length, 0x00, static_cast<std::uint8_t>(protocol.size())};
  bytes.insert(bytes.end(), protocol.begin(), protocol.end());
  for (std::uint8_t b : {level, std::uint8_t{0x02}, std::uint8_t{0x00}, std::uint8_t{30},
                         std::uint8_t{0x00}, idLength}) {
    bytes.push_back(b);
  }
  bytes.insert(bytes.end(), kClientId.begin(), kClientId.end());
  return bytes;
}

const Bytes kConnectLevel4 = connectBytes("MQTT", 4);
const Bytes kConnectLevel3 = connectBytes("MQIsdp", 3);
const Bytes kPingreq = {0xc0, 0x00};

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool isPublish(const std::vector<std::uint8_t>& packet) {
  return !packet.empty() && (packet[0] >> 4) == 3;
}

// When a broker's handler let a connection go: shared with its threads, which may outlive a
// test that failed early.
struct Moment {
  std::mutex mutex;
  std::optional<SteadyClock::time_point> at;
  void mark() {
    std::lock_guard lock(mutex);
    at = SteadyClock::now();
  }
  std::optional<SteadyClock::time_point> get() {
    std::lock_guard lock(mutex);
    return at;
  }
};

// The daemon in a namespace whose one address besides loopback is 10.77.0.2/24.
class ReconnectionTest : public DaemonHostTest {
 protected:
  ReconnectionTest() : DaemonHostTest({.address = "10.77.0.2/24"}) {}

  // Starts the daemon and waits until its first report has been published.
  void startReportingDaemon() {
    ASSERT_NO_FATAL_FAILURE(startDaemon("pi"));
    const auto published =
        daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 15s);
    ASSERT_TRUE(published) << daemonLog();
    firstReport_ = published->at;
  }

  SteadyClock::time_point firstReport_;
};

TEST_F(ReconnectionTest, AttemptsAfterALossFollowTheDoublingPauses) {
  // The first connection is dropped once the report has arrived; every later one is dropped
  // right after its CONNECT, so each attempt fails at once.
  auto loss = std::make_shared<Moment>();
  ASSERT_NO_FATAL_FAILURE(startFake([loss](FakeConnection& c) {
    if (!c.readPacket(10s)) return;
    if (c.index() > 0) return;
    if (!c.send(connackBytes(0))) return;
    while (auto packet = c.readPacket(10s)) {
      if (isPublish(*packet)) break;
    }
    loss->mark();
  }));
  ASSERT_NO_FATAL_FAILURE(startReportingDaemon());

  const std::vector<double> expected = {0, 1, 3, 7, 15};
  ASSERT_TRUE(fake_->waitForConnections(1 + expected.size(), 25s))
      << fake_->connectionCount() << " connections";
  ASSERT_TRUE(fake_->waitForPacketCount(2 + expected.size(), 5s));
  const auto lostAt = loss->get();
  ASSERT_TRUE(lostAt);

  std::vector<double> measured;
  for (const auto& record : fake_->packets()) {
    if (record.connection == 0) continue;
    EXPECT_EQ(record.bytes, kConnectLevel4) << "connection " << record.connection;
    measured.push_back(seconds(record.at - *lostAt));
  }
  ASSERT_GE(measured.size(), expected.size());
  std::string figures;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%.3f s", i == 0 ? "" : ", ", measured[i]);
    figures += text;
    EXPECT_GE(measured[i], expected[i] - 0.25) << "attempt " << i;
    EXPECT_LE(measured[i], expected[i] + 1.5) << "attempt " << i;
  }
  std::printf("reconnection attempts after the loss (expected 0, 1, 3, 7, 15 s): %s\n",
              figures.c_str());
  expectOnlyReportLines("10.77.0.2");
}

TEST_F(ReconnectionTest, LevelLockedAtMqtt31IsKeptOnReconnection) {
  auto loss = std::make_shared<Moment>();
  ASSERT_NO_FATAL_FAILURE(startFake([loss, serve = acceptAndServe()](FakeConnection& c) {
    switch (c.index()) {
      case 0:  // refuses MQTT 3.1.1
        if (c.readPacket(10s) && c.send(connackBytes(1))) c.waitClosedByPeer(10s);
        return;
      case 1:  // accepts MQTT 3.1, then drops the connection after the report
        if (!c.readPacket(10s) || !c.send(connackBytes(0))) return;
        while (auto packet = c.readPacket(10s)) {
          if (isPublish(*packet)) break;
        }
        loss->mark();
        return;
      default:
        serve(c);
    }
  }));
  ASSERT_NO_FATAL_FAILURE(startReportingDaemon());
  ASSERT_TRUE(fake_->waitForConnections(3, 10s));
  ASSERT_TRUE(fake_->waitForPacketCount(4, 5s));

  const auto packets = fake_->packets();
  ASSERT_EQ(packets[3].connection, 2u);
  EXPECT_EQ(packets[3].bytes, kConnectLevel3);
  const auto lostAt = loss->get();
  ASSERT_TRUE(lostAt);
  std::printf("reconnection at MQTT 3.1 %.3f s after the loss\n", seconds(packets[3].at - *lostAt));
  EXPECT_LE(seconds(packets[3].at - *lostAt), 1.5) << "the first loss has no pause";
  expectOnlyReportLines("10.77.0.2");
}

TEST_F(ReconnectionTest, SlowSilentBrokerIsGivenUpAfterTheUnansweredPing) {
  ASSERT_NO_FATAL_FAILURE(
      startFake([silent = acceptThenSilent(), serve = acceptAndServe()](FakeConnection& c) {
        c.index() == 0 ? silent(c) : serve(c);
      }));
  ASSERT_NO_FATAL_FAILURE(startReportingDaemon());
  ASSERT_TRUE(fake_->waitForConnections(2, 60s)) << "the silent connection was never given up";
  ASSERT_TRUE(fake_->waitForPacketCount(4, 5s));

  std::optional<SteadyClock::time_point> connectAt, pingAt, reconnectAt;
  int pings = 0;
  for (const auto& record : fake_->packets()) {
    if (record.connection == 0 && record.bytes == kConnectLevel4) connectAt = record.at;
    if (record.connection == 0 && record.bytes == kPingreq && pings++ == 0) pingAt = record.at;
    if (record.connection == 1 && !reconnectAt) reconnectAt = record.at;
  }
  ASSERT_TRUE(connectAt && pingAt && reconnectAt);
  EXPECT_EQ(pings, 1) << "a second PINGREQ while the first was unanswered";
  const double ping = seconds(*pingAt - *connectAt);
  const double givenUp = seconds(*reconnectAt - *pingAt);
  std::printf("PINGREQ %.3f s after the CONNECT; new connection %.3f s after the PINGREQ\n", ping,
              givenUp);
  EXPECT_GE(ping, 29.0);
  EXPECT_LE(ping, 36.0);
  EXPECT_GE(givenUp, 9.5);
  EXPECT_LE(givenUp, 16.0);
  expectOnlyReportLines("10.77.0.2");
}

// The same tests against each real broker.
class ReconnectionBrokerTest : public ReconnectionTest,
                               public ::testing::WithParamInterface<BrokerKind> {};

TEST_P(ReconnectionBrokerTest, SlowKilledBrokerRestartedGetsTheNextReport) {
  ASSERT_NO_FATAL_FAILURE(startBroker(GetParam()));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startReportingDaemon());
  auto tap = TcpTap::start(ns(), 1883);
  ASSERT_TRUE(tap) << tap.error();
  const auto opens = [](const TcpTap::Segment& s) { return s.opensTo(1883); };

  const auto killedAt = SteadyClock::now();
  ASSERT_TRUE(broker_->process().signal(SIGKILL));
  // The attempts at about 0, 1 and 3 s are refused; the broker is back before the one at 7 s.
  std::optional<std::size_t> attempt;
  std::vector<double> refused;
  for (int i = 0; i < 3; ++i) {
    attempt = (*tap)->waitFor(opens, 10s, attempt ? *attempt + 1 : 0);
    ASSERT_TRUE(attempt) << "reconnection attempt " << i << " not seen";
    refused.push_back(seconds((*tap)->segments()[*attempt].at - killedAt));
  }
  ASSERT_EQ(broker_->restart(), "");
  const auto restartedAt = SteadyClock::now();
  const auto connected =
      broker_->process().waitForLine(Stream::kStderr, broker_->connectedText(kClientId), 15s);
  ASSERT_TRUE(connected) << broker_->process().text(Stream::kStderr);
  std::printf(
      "after SIGKILL of the broker: refused attempts at %.3f, %.3f, %.3f s; restarted at %.3f s;"
      " reconnected at %.3f s\n",
      refused[0], refused[1], refused[2], seconds(restartedAt - killedAt),
      seconds(connected->at - killedAt));
  EXPECT_LE(refused[0], 1.0);

  // A reconnection sends no report: the fresh broker holds nothing until the next tick.
  const auto early = readRetained(ns(), "host/pi", listen_);
  EXPECT_FALSE(early) << "retained before the next report: " << *early;

  const auto next = daemon_->waitForLine(Stream::kStderr, "Published IP address", 75s, 2);
  ASSERT_TRUE(next) << daemonLog();
  std::printf("second report %.3f s after the first\n", seconds(next->at - firstReport_));
  const auto retained = readRetained(ns(), "host/pi", listen_);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi 10.77.0.2");
  expectOnlyReportLines("10.77.0.2");
}

TEST_P(ReconnectionBrokerTest, SlowStoppedBrokerIsGivenUpAndTheNextReportArrivesAfterItResumes) {
  ASSERT_NO_FATAL_FAILURE(startBroker(GetParam()));
  if (IsSkipped()) return;
  auto tap = TcpTap::start(ns(), 1883);
  ASSERT_TRUE(tap) << tap.error();
  const auto opens = [](const TcpTap::Segment& s) { return s.opensTo(1883); };
  ASSERT_NO_FATAL_FAILURE(startReportingDaemon());
  const auto first = (*tap)->waitFor(opens, 1s);
  ASSERT_TRUE(first);
  const auto connectAt = (*tap)->segments()[*first].at;

  ASSERT_TRUE(broker_->process().signal(SIGSTOP));
  const auto stoppedAt = SteadyClock::now();
  const auto ping = (*tap)->waitFor(
      [](const TcpTap::Segment& s) { return s.destinationPort == 1883 && s.payload == kPingreq; },
      45s, *first);
  ASSERT_TRUE(ping) << "no PINGREQ within 45 s of the connection";
  const auto pingAt = (*tap)->segments()[*ping].at;
  const auto attempt = (*tap)->waitFor(opens, 20s, *ping);
  ASSERT_TRUE(attempt) << "no new connection attempt within 20 s of the unanswered PINGREQ";
  const auto attemptAt = (*tap)->segments()[*attempt].at;
  expectPingLossTimes("broker stopped", pingAt - connectAt, attemptAt - pingAt);

  // Resumed, the broker answers the waiting attempt; the next report reaches a subscriber.
  // A freeze of 50 s in all: the waiting attempt's connect exchange deadline is 30 s after it
  // began, so the broker answers it on resuming. The subscriber skips the retained report (-R) and
  // waits for the next one: aedes, whose own keep-alive timer for the old session has run out
  // when it resumes, drops that session with the report still unread, so it holds none.
  std::this_thread::sleep_until(stoppedAt + 50s);
  ASSERT_TRUE(broker_->process().signal(SIGCONT));
  auto sub = Process::start(
      {"mosquitto_sub", "-h", listen_, "-t", "host/pi", "-v", "-R", "-C", "1", "-W", "40"}, {},
      &ns());
  ASSERT_TRUE(sub) << sub.error();
  const auto second = (*sub)->waitForLine(Stream::kStdout, "host/pi", 40s);
  ASSERT_TRUE(second) << (*sub)->text(Stream::kStdout) << (*sub)->text(Stream::kStderr)
                      << "\ndaemon:\n"
                      << daemonLog() << "broker:\n"
                      << broker_->process().text(Stream::kStderr);
  EXPECT_EQ(second->text, "host/pi 10.77.0.2");
  const auto report = daemon_->waitForLine(Stream::kStderr, "Published IP address", 5s, 2);
  ASSERT_TRUE(report);
  std::printf("second report %.3f s after the first\n", seconds(report->at - firstReport_));
  expectOnlyReportLines("10.77.0.2");
}

INSTANTIATE_TEST_SUITE_P(Brokers, ReconnectionBrokerTest,
                         ::testing::Values(BrokerKind::kMosquitto, BrokerKind::kAedes),
                         [](const auto& info) { return std::string(brokerName(info.param)); });

}  // namespace
}  // namespace ostrel::testing
