// The daemon's report as a user meets it: the real binary and a real mosquitto in a network
// namespace of the test's own, the retained message read back with mosquitto_sub, and the
// daemon's log lines on standard error.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;

// The local date and time now, as the log lines write them.
std::string localStamp() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// A namespace whose one address besides loopback is 10.77.0.2/24, a mosquitto serving the
// daemon's broker address, and the daemon itself once its first report is logged.
class ReportTest : public DaemonHostTest {
 protected:
  ReportTest() : DaemonHostTest({.address = "10.77.0.2/24", .mosquitto = true}) {}

  // Starts the daemon and waits for the second line of its first report.
  void startReportingDaemon(const std::optional<std::string>& hostname) {
    stampBefore_ = localStamp();
    ASSERT_NO_FATAL_FAILURE(startDaemon(hostname));
    const auto published = daemon_->waitForLine(Stream::kStderr, "IP address", 15s, 1);
    stampAfter_ = localStamp();
    ASSERT_TRUE(published) << "no report within 15 s; stderr:\n" << daemonLog();
  }

  std::string stampBefore_;
  std::string stampAfter_;
};

struct TopicCase {
  const char* name;
  std::optional<std::string> hostname;
  std::string filter;  // what mosquitto_sub subscribes to
  std::string topic;   // the topic it prints for the retained report
};

void PrintTo(const TopicCase& c, std::ostream* os) {
  *os << c.name;
}

class ReportTopicTest : public ReportTest, public ::testing::WithParamInterface<TopicCase> {};

TEST_P(ReportTopicTest, RetainedReportCarriesTheAddressOnTheHostTopic) {
  ASSERT_NO_FATAL_FAILURE(startReportingDaemon(GetParam().hostname));

  const auto lines = daemon_->lines(Stream::kStderr);
  ASSERT_EQ(lines.size(), 2u) << daemonLog();
  const auto first = splitLogLine(lines[0].text);
  const auto second = splitLogLine(lines[1].text);
  ASSERT_TRUE(first && second) << daemonLog();
  EXPECT_EQ(first->message, "Publishing IP");
  EXPECT_EQ(second->message, "Published IP address: 10.77.0.2");
  // Local date and time when each line was written: between the start and the second line.
  for (const std::string& stamp : {first->stamp, second->stamp}) {
    EXPECT_LE(stampBefore_, stamp);
    EXPECT_GE(stampAfter_, stamp);
  }

  const auto retained = readRetained(ns(), GetParam().filter, listen_);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, GetParam().topic + " 10.77.0.2");
}

INSTANTIATE_TEST_SUITE_P(
    Topics, ReportTopicTest,
    ::testing::Values(TopicCase{"Named", "pi", "host/pi", "host/pi"},
                      TopicCase{"Unset", std::nullopt, "host/", "host/"},
                      TopicCase{"Empty", "", "host/", "host/"},
                      // Only a topic of exactly three levels under host matches host/+/+.
                      TopicCase{"ThreeLevels", "rack/node-3", "host/+/+", "host/rack/node-3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The retained report on each real broker, started by the test rather than by the fixture.
class ReportBrokerTest : public DaemonHostTest, public ::testing::WithParamInterface<BrokerKind> {
 protected:
  ReportBrokerTest() : DaemonHostTest({.address = "10.77.0.2/24"}) {}
};

TEST_P(ReportBrokerTest, RetainedReportIsHeldForALaterSubscriber) {
  ASSERT_NO_FATAL_FAILURE(startBroker(GetParam()));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi"));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 15s))
      << daemonLog();
  ASSERT_TRUE(broker_->process().waitForLine(Stream::kStderr,
                                             broker_->connectedText("ostrel-host-client-pi"), 5s))
      << broker_->process().text(Stream::kStderr);

  const auto retained = readRetained(ns(), "host/pi", listen_);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi 10.77.0.2");
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 2u) << daemonLog();
}

INSTANTIATE_TEST_SUITE_P(Brokers, ReportBrokerTest,
                         ::testing::Values(BrokerKind::kMosquitto, BrokerKind::kAedes),
                         [](const auto& info) { return std::string(brokerName(info.param)); });

class ReportSignalTest : public ReportTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReportSignalTest, TerminationSignalEndsItSilentlyAndTheReportStaysRetained) {
  ASSERT_NO_FATAL_FAILURE(startReportingDaemon("pi"));
  ASSERT_TRUE(daemon_->signal(GetParam()));
  const auto status = daemon_->waitExit(10s);
  ASSERT_TRUE(status) << "still running 10 s after signal " << GetParam();
  ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
  EXPECT_EQ(WTERMSIG(*status), GetParam());

  ASSERT_TRUE(daemon_->waitForEnd(Stream::kStderr, 5s));
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 2u) << daemonLog();
  EXPECT_EQ(daemon_->text(Stream::kStdout), "");

  const auto retained = readRetained(ns(), "host/pi", listen_);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi 10.77.0.2");
}

INSTANTIATE_TEST_SUITE_P(Signals, ReportSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace ostrel::testing
