// The host's status as a subscriber meets it: the real binary with OSTREL_STATUS_TOPIC against
// real brokers, with a subscriber beside them that sees the retained "online", then "offline"
// from the broker when the daemon is killed (SIGKILL, SIGTERM) or its host's cable is cut, and
// "online" again when a broker that lost everything comes back. And OSTREL_LOG_SESSION=1 with
// STATUS=, against a fake broker that drops the session, refuses a try and serves again.
// The tests named Slow wait for a broker's keep-alive bound or a reconnection's pauses.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/notify_socket.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;
using SteadyClock = std::chrono::steady_clock;

constexpr char kStatusTopic[] = "host/pi/status";
const EnvChanges kStatusEnvironment{{"OSTREL_STATUS_TOPIC", kStatusTopic}};

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// mosquitto_sub -v on the status topics of every host, inside `ns`, as an operator's
// dashboard runs it: each message a line "<topic> <payload>".
std::unique_ptr<Process> subscribe(const NetNamespace& ns, const std::string& ipv4) {
  auto sub = Process::start({"mosquitto_sub", "-h", ipv4, "-v", "-t", "host/+/status"}, {}, &ns);
  EXPECT_TRUE(sub) << sub.error();
  return sub ? std::move(*sub) : nullptr;
}

class StatusBrokerTest : public DaemonHostTest, public ::testing::WithParamInterface<BrokerKind> {
 protected:
  StatusBrokerTest() : DaemonHostTest({.address = "10.77.0.2/24"}) {}

  // Starts the daemon with the status topic and waits until `sub` has seen it online, from
  // line `from` of the subscriber's output on.
  void startOnline(Process& sub, std::size_t from) {
    ASSERT_NO_FATAL_FAILURE(startDaemon("pi", kStatusEnvironment));
    ASSERT_TRUE(sub.waitForLine(Stream::kStdout, "host/pi/status online", 20s, from))
        << sub.text(Stream::kStdout) << daemonLog();
  }

  // Ends the daemon with `sig` and returns how long the subscriber waited for "offline".
  double offlineAfter(int sig, Process& sub) {
    const std::size_t from = sub.lines(Stream::kStdout).size();
    const auto signalled = SteadyClock::now();
    EXPECT_TRUE(daemon_->signal(sig));
    const auto offline = sub.waitForLine(Stream::kStdout, "host/pi/status offline", 20s, from);
    EXPECT_TRUE(offline) << sub.text(Stream::kStdout);
    EXPECT_TRUE(daemon_->waitExit(10s));
    return offline ? seconds(offline->at - signalled) : -1;
  }
};

TEST_P(StatusBrokerTest, OnlineOfflineAfterEachKillAndOnlineAfterABrokerRestart) {
  ASSERT_NO_FATAL_FAILURE(startBroker(GetParam()));
  if (IsSkipped()) return;
  auto sub = subscribe(ns(), listen_);
  ASSERT_TRUE(sub);
  ASSERT_NO_FATAL_FAILURE(startOnline(*sub, 0));
  // "online" is retained, and came before the first report.
  auto retained = readRetained(ns(), kStatusTopic, listen_);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi/status online");
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 10s));

  // A broker without persistence comes back empty: the reconnection says "online" again.
  ASSERT_EQ(broker_->restart(), "");
  const auto restarted = SteadyClock::now();
  sub = subscribe(ns(), listen_);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->waitForLine(Stream::kStdout, "host/pi/status online", 30s))
      << sub->text(Stream::kStdout) << daemonLog();
  const double onlineAgain = seconds(SteadyClock::now() - restarted);

  const double afterKill = offlineAfter(SIGKILL, *sub);
  retained = readRetained(ns(), kStatusTopic, listen_);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi/status offline");

  ASSERT_NO_FATAL_FAILURE(startOnline(*sub, sub->lines(Stream::kStdout).size()));
  const double afterTerm = offlineAfter(SIGTERM, *sub);
  std::printf(
      "%s: online again %.3f s after the broker restart; offline %.3f s after SIGKILL, "
      "%.3f s after SIGTERM\n",
      std::string(brokerName(GetParam())).c_str(), onlineAgain, afterKill, afterTerm);
}

INSTANTIATE_TEST_SUITE_P(Brokers, StatusBrokerTest,
                         ::testing::Values(BrokerKind::kMosquitto, BrokerKind::kAedes),
                         [](const auto& info) { return std::string(brokerName(info.param)); });

// The daemon's host and the broker's in two namespaces joined by a veth pair: the cable cut on
// the daemon's side, where no FIN or RST can reach the broker.
class StatusCableTest : public NamespaceTest {};

TEST_F(StatusCableTest, SlowCutCableIsOfflineWithinTheBrokersKeepAliveBound) {
  if (auto reason = mosquittoUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  auto brokerHost = NetNamespace::create();
  ASSERT_TRUE(brokerHost) << brokerHost.error();
  NetNamespace& broker = **brokerHost;
  ASSERT_TRUE(ns().addVethPair("eth0", broker, "eth0"));
  ASSERT_TRUE(ns().addAddress("eth0", "10.79.0.2/24"));
  ASSERT_TRUE(broker.addAddress("eth0", "10.79.0.1/24"));
  ASSERT_TRUE(ns().setLink("eth0", true));
  ASSERT_TRUE(broker.setLink("eth0", true));
  auto mosquitto = Mosquitto::start(broker, "10.79.0.1");
  ASSERT_TRUE(mosquitto) << mosquitto.error();
  auto sub = subscribe(broker, "10.79.0.1");
  ASSERT_TRUE(sub);

  EnvChanges env = kStatusEnvironment;
  env.emplace_back("OSTREL_BROKER", "tcp://10.79.0.1:1883");
  auto daemon = Process::start({OSTREL_BINARY}, daemonEnvironment("pi", env), &ns());
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_TRUE(sub->waitForLine(Stream::kStdout, "host/pi/status online", 20s))
      << sub->text(Stream::kStdout) << (*daemon)->text(Stream::kStderr);

  const auto cut = SteadyClock::now();
  ASSERT_TRUE(ns().setLink("eth0", false));
  // mosquitto gives a silent client up 1.5 keep-alives (45 s) after its last packet, at its
  // next check of the keep-alives.
  const auto offline = sub->waitForLine(Stream::kStdout, "host/pi/status offline", 90s);
  ASSERT_TRUE(offline) << sub->text(Stream::kStdout);
  const double afterCut = seconds(offline->at - cut);
  EXPECT_LE(afterCut, 45.0 + 20.0);

  // The cable back: the daemon's next try reconnects and says so.
  const std::size_t from = sub->lines(Stream::kStdout).size();
  ASSERT_TRUE(ns().setLink("eth0", true));
  const auto mended = SteadyClock::now();
  const auto online = sub->waitForLine(Stream::kStdout, "host/pi/status online", 90s, from);
  ASSERT_TRUE(online) << sub->text(Stream::kStdout);
  std::printf(
      "mosquitto: offline %.3f s after the cable was cut; online %.3f s after it was "
      "back\n",
      afterCut, seconds(online->at - mended));
  EXPECT_FALSE((*daemon)->exited());
}

// The daemon whose first connection a fake broker drops after the first report, whose next
// try it refuses and whose try after that it serves. With `reported`, the first connection is
// dropped only once it returns true (or after 10 s): once the report has ended, so that its
// lines and status come before the loss's.
class SessionLogTest : public DaemonHostTest {
 protected:
  SessionLogTest() : DaemonHostTest({.address = "10.77.0.2/24"}) {}

  void startDroppingBroker(std::function<bool()> reported = {}) {
    ASSERT_NO_FATAL_FAILURE(startFake([reported](FakeConnection& c) {
      if (!c.readPacket(10s)) return;
      if (c.index() == 1) {
        c.send(connackBytes(5));
        c.waitClosedByPeer(10s);
        return;
      }
      if (!c.send(connackBytes(0))) return;
      while (auto packet = c.readPacket(c.index() == 0 ? 10s : kForever)) {
        if (c.index() == 0 && ((*packet)[0] >> 4) == 3) {  // the report: dropped
          if (reported) reported();
          return;
        }
        if (((*packet)[0] >> 4) == 12 && !c.send(kPingrespBytes)) return;
      }
    }));
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : daemon_->lines(Stream::kStderr)) {
      const auto split = splitLogLine(line.text);
      EXPECT_TRUE(split) << line.text;
      if (split) out.push_back(split->message);
    }
    return out;
  }
};

TEST_F(SessionLogTest, OneLineForTheLossTheFailedTryAndTheReconnection) {
  auto notify = NotifySocket::bind(nullptr);
  ASSERT_TRUE(notify) << notify.error();
  const std::string reportStatus = "STATUS=Published IP address: 10.77.0.2";
  ASSERT_NO_FATAL_FAILURE(startDroppingBroker([&] {
    return (*notify)->waitForMatch([&](const std::string& text) { return text == reportStatus; },
                                   10s);
  }));
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", {{"OSTREL_LOG_SESSION", "1"},
                                             {"NOTIFY_SOCKET", (*notify)->name()},
                                             {"WATCHDOG_USEC", std::nullopt},
                                             {"WATCHDOG_PID", std::nullopt}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Reconnected to MQTT broker", 20s))
      << daemonLog();
  ASSERT_TRUE(fake_->waitForConnections(3, 1s));

  const auto got = messages();
  ASSERT_EQ(got.size(), 5u) << daemonLog();
  EXPECT_EQ(got[0], "Publishing IP");
  EXPECT_EQ(got[1], "Published IP address: 10.77.0.2");
  const std::string lost = "Connection to MQTT broker tcp://localhost:1883 lost: ";
  EXPECT_TRUE(got[2].starts_with(lost) && got[2].ends_with("; next try in 0 s")) << got[2];
  const std::string cause = got[2].substr(lost.size(), got[2].size() - lost.size() - 17);
  EXPECT_FALSE(cause.empty());
  EXPECT_EQ(got[3], "Error reconnecting to MQTT broker: not Authorized; next try in 1 s");
  EXPECT_EQ(got[4], "Reconnected to MQTT broker tcp://localhost:1883");

  // STATUS=: the report, then the loss beside it, the failed try, and the broker back.
  ASSERT_TRUE((*notify)->waitForCount(5, 5s));
  const auto datagrams = (*notify)->datagrams();
  ASSERT_EQ(datagrams.size(), 5u);
  EXPECT_EQ(datagrams[0].text, "READY=1");
  EXPECT_EQ(datagrams[1].text, "STATUS=Published IP address: 10.77.0.2");
  const std::string report = "STATUS=Published IP address: 10.77.0.2; ";
  EXPECT_TRUE(datagrams[2].text.starts_with(report + "connection to tcp://localhost:1883 lost at "))
      << datagrams[2].text;
  EXPECT_NE(datagrams[2].text.find(": " + cause + "; next try at "), std::string::npos)
      << datagrams[2].text;
  EXPECT_NE(datagrams[3].text.find("; try at "), std::string::npos) << datagrams[3].text;
  EXPECT_NE(datagrams[3].text.find(" failed: not Authorized; next try at "), std::string::npos)
      << datagrams[3].text;
  EXPECT_TRUE(datagrams[4].text.starts_with(report + "connected to tcp://localhost:1883 since "))
      << datagrams[4].text;
  EXPECT_TRUE(datagrams[4].text.ends_with(cause + ")")) << datagrams[4].text;
  std::printf("%s\n%s\n", datagrams[3].text.c_str(), datagrams[4].text.c_str());
}

// Without OSTREL_LOG_SESSION, or with 0, the same losses and tries leave only the report lines.
TEST_F(SessionLogTest, OffLogsTheReportsAlone) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("0"), std::optional<std::string>()}) {
    ASSERT_NO_FATAL_FAILURE(startDroppingBroker());
    ASSERT_NO_FATAL_FAILURE(startDaemon("pi", {{"OSTREL_LOG_SESSION", value}}));
    ASSERT_TRUE(fake_->waitForConnections(3, 20s));
    ASSERT_TRUE(fake_->waitForPacketCount(4, 5s));
    ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 10s))
        << daemonLog();
    expectOnlyReportLines("10.77.0.2");
    EXPECT_EQ(messages().size(), 2u) << daemonLog();
    daemon_.reset();
    fake_.reset();
  }
}

}  // namespace
}  // namespace ostrel::testing
