// Reports made when the address changes (OSTREL_REPORT_ON_CHANGE=1) and reports from one
// interface (OSTREL_INTERFACE), by the real binary in a namespace of the test's own against a
// real mosquitto, with a subscriber that prints each report as it arrives. Every test here ends
// well before the first 60 s tick, so every report after the first one is a change's or a
// reconnection's; the test named Slow waits for that tick.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;
using SteadyClock = std::chrono::steady_clock;

const EnvChanges kOnChange = {{"OSTREL_REPORT_ON_CHANGE", "1"}};

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The namespace's eth0 holds 10.0.0.5/24; a real mosquitto serves the broker address.
class ReportOnChangeTest : public DaemonHostTest {
 protected:
  ReportOnChangeTest() : DaemonHostTest({.address = "10.0.0.5/24"}) {}

  void SetUp() override {
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startMosquitto());
  }

  // Starts the daemon with `env` and waits for its first report's outcome, which must say
  // `outcome`.
  void startReporting(const EnvChanges& env, const std::string& outcome) {
    ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
    const auto first = daemon_->waitForLine(Stream::kStderr, "IP address", 15s);
    ASSERT_TRUE(first) << daemonLog();
    ASSERT_TRUE(first->text.ends_with(outcome)) << first->text;
  }

  // A subscriber to host/pi that prints every report as it arrives, the retained one first.
  void subscribe() {
    auto sub = Process::start({"mosquitto_sub", "-h", listen_, "-t", "host/pi", "-v"}, {}, &ns());
    ASSERT_TRUE(sub) << sub.error();
    subscriber_ = std::move(*sub);
  }

  // The daemon on change with its first report of 10.0.0.5 at the subscriber.
  void startWatched() {
    ASSERT_NO_FATAL_FAILURE(startReporting(kOnChange, "Published IP address: 10.0.0.5"));
    ASSERT_NO_FATAL_FAILURE(subscribe());
    ASSERT_TRUE(subscriber_->waitForLine(Stream::kStdout, "host/pi 10.0.0.5", 10s))
        << subscriber_->text(Stream::kStderr);
  }

  // The reports the subscriber has received, as "host/pi <address>".
  std::vector<std::string> received() const {
    std::vector<std::string> texts;
    for (const auto& line : subscriber_->lines(Stream::kStdout)) texts.push_back(line.text);
    return texts;
  }

  // The daemon's "Published IP address" lines so far.
  std::vector<Process::Line> published() const {
    std::vector<Process::Line> lines;
    for (const auto& line : daemon_->lines(Stream::kStderr)) {
      if (line.text.find(" Published IP address: ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Moves eth0 from its address `from` to `to`: the old one deleted, then the new one added.
  void moveAddress(const std::string& from, const std::string& to) {
    ASSERT_TRUE(ns().ip({"address", "del", from, "dev", "eth0"}));
    ASSERT_TRUE(ns().addAddress("eth0", to));
  }

  std::unique_ptr<Process> subscriber_;
};

TEST_F(ReportOnChangeTest, AReplacedAddressIsAtTheBrokerAtOnce) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startReporting(kOnChange, "Published IP address: 10.0.0.5"));
  ASSERT_NO_FATAL_FAILURE(subscribe());
  ASSERT_TRUE(subscriber_->waitForLine(Stream::kStdout, "host/pi 10.0.0.5", 10s))
      << subscriber_->text(Stream::kStderr);

  const auto changedAt = SteadyClock::now();
  ASSERT_NO_FATAL_FAILURE(moveAddress("10.0.0.5/24", "10.0.1.6/24"));
  const auto arrived = subscriber_->waitForLine(Stream::kStdout, "host/pi 10.0.1.6", 5s);
  ASSERT_TRUE(arrived) << daemonLog();
  std::printf("address change to the report at the subscriber: %.3f s\n",
              seconds(arrived->at - changedAt));
  // The same two lines as a tick's report (the second written once the publication is out, so
  // it may follow the subscriber's copy), and the retained message holds the new address.
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.0.1.6", 10s))
      << daemonLog();
  const auto lines = daemon_->lines(Stream::kStderr);
  ASSERT_EQ(lines.size(), 4u) << daemonLog();
  EXPECT_TRUE(lines[2].text.ends_with(" Publishing IP")) << lines[2].text;
  EXPECT_TRUE(lines[3].text.ends_with(" Published IP address: 10.0.1.6")) << lines[3].text;
  const auto retained = readRetained(ns(), "host/pi", listen_);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi 10.0.1.6");
}

TEST_F(ReportOnChangeTest, AStormOfChangesGivesAboutOneReportASecondEndingOnTheLastAddress) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startReporting(kOnChange, "Published IP address: 10.0.0.5"));
  ASSERT_NO_FATAL_FAILURE(subscribe());
  ASSERT_TRUE(subscriber_->waitForLine(Stream::kStdout, "host/pi 10.0.0.5", 10s));

  // 30 changes, one every 100 ms.
  constexpr int kChanges = 30;
  const auto stormStart = SteadyClock::now();
  std::string current = "10.0.0.5/24";
  for (int i = 1; i <= kChanges; ++i) {
    std::this_thread::sleep_until(stormStart + i * 100ms);
    const std::string next = "10.0." + std::to_string(i) + ".1/24";
    ASSERT_NO_FATAL_FAILURE(moveAddress(current, next));
    current = next;
  }
  const auto stormEnd = SteadyClock::now();
  const std::string last = "10.0." + std::to_string(kChanges) + ".1";

  const auto arrived = subscriber_->waitForLine(Stream::kStdout, "host/pi " + last, 10s);
  ASSERT_TRUE(arrived) << daemonLog();
  // Nothing more comes once the last state is reported.
  std::this_thread::sleep_for(2500ms);
  const auto reports = published();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().text.ends_with(" Published IP address: " + last)) << daemonLog();
  EXPECT_EQ(received().back(), "host/pi " + last);

  const double storm = seconds(stormEnd - stormStart);
  const auto changeReports = reports.size() - 1;
  std::printf("%d changes in %.3f s: %zu change reports, the last %.3f s after the last change:",
              kChanges, storm, changeReports, seconds(arrived->at - stormEnd));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    std::printf(" %.3f", seconds(reports[i].at - stormStart));
  }
  std::printf("\n");
  // One a second at most: one at the storm's start, one as each second passes, and the last
  // state's when the window after the storm's last report ends.
  EXPECT_LE(changeReports, static_cast<std::size_t>(storm) + 2) << daemonLog();
  EXPECT_GE(changeReports, 2u) << daemonLog();
}

TEST_F(ReportOnChangeTest, ChangesThatLeaveTheAddressAloneGiveNoReport) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startReporting(kOnChange, "Published IP address: 10.0.0.5"));

  // Another interface made, given an address (listed after eth0's) and bounced; eth0 itself
  // bounced (its address stays); IPv6 and loopback addresses, which a report passes over.
  ASSERT_TRUE(ns().addVethPair("eth1", "peer1"));
  ASSERT_TRUE(ns().addAddress("eth1", "10.0.9.9/24"));
  for (const bool up : {true, false, true}) {
    ASSERT_TRUE(ns().setLink("eth1", up));
    ASSERT_TRUE(ns().setLink("peer1", up));
  }
  ASSERT_TRUE(ns().setLink("eth0", false));
  ASSERT_TRUE(ns().setLink("eth0", true));
  ASSERT_TRUE(ns().addAddress("eth0", "fd00::5/64"));
  ASSERT_TRUE(ns().addAddress("lo", "127.0.0.2/8"));
  ASSERT_TRUE(ns().ip({"link", "del", "eth1"}));

  // A change after them all: the one report that comes is its own.
  ASSERT_NO_FATAL_FAILURE(moveAddress("10.0.0.5/24", "10.0.1.6/24"));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.0.1.6", 5s))
      << daemonLog();
  std::this_thread::sleep_for(2s);
  const auto lines = daemon_->lines(Stream::kStderr);
  EXPECT_EQ(lines.size(), 4u) << daemonLog();
}

// ---- Floods ---------------------------------------------------------------------------------

// `pairs` times: `first` then `second`, as "ip -batch" commands.
std::vector<std::string> alternating(const std::string& first, const std::string& second,
                                     int pairs) {
  std::vector<std::string> commands;
  for (int i = 0; i < pairs; ++i) {
    commands.push_back(first);
    commands.push_back(second);
  }
  return commands;
}

// Floods on another interface, which the address chosen never comes from: nothing to report.
// Afterwards the watcher still hears, and a change after a quiet spell is reported at once.
TEST_F(ReportOnChangeTest, FloodsThatLeaveTheAddressAloneChangeNothingReported) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startWatched());
  ASSERT_TRUE(ns().addVethPair("eth1", "peer1"));
  ASSERT_TRUE(ns().setLink("peer1", true));
  ASSERT_TRUE(ns().setLink("eth1", true));

  const auto floodStart = SteadyClock::now();
  // Addresses added and removed, IPv4 and IPv6, and the link flapping.
  ASSERT_TRUE(ns().ipBatch(
      alternating("address add 10.0.9.9/24 dev eth1", "address del 10.0.9.9/24 dev eth1", 20000)));
  ASSERT_TRUE(ns().ipBatch(alternating("address add fd00::9/64 dev eth1 nodad",
                                       "address del fd00::9/64 dev eth1", 5000)));
  ASSERT_TRUE(ns().ipBatch(alternating("link set eth1 down", "link set eth1 up", 2000)));
  std::printf("floods of 59,000 notifications on eth1: %.3f s\n",
              seconds(SteadyClock::now() - floodStart));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 2u) << daemonLog();
  EXPECT_EQ(received(), std::vector<std::string>{"host/pi 10.0.0.5"});

  const auto changedAt = SteadyClock::now();
  ASSERT_NO_FATAL_FAILURE(moveAddress("10.0.0.5/24", "10.0.1.6/24"));
  const auto arrived = subscriber_->waitForLine(Stream::kStdout, "host/pi 10.0.1.6", 5s);
  ASSERT_TRUE(arrived) << daemonLog();
  std::printf("address change after the floods to the report at the subscriber: %.3f s\n",
              seconds(arrived->at - changedAt));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.0.1.6", 5s))
      << daemonLog();
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 4u) << daemonLog();
}

// Such a flood lists the addresses a few times a second at most, not at every wake-up (a
// preload counts the daemon's address dumps, one per listing).
TEST_F(ReportOnChangeTest, AFloodThatLeavesTheAddressAloneIsListedAFewTimesASecond) {
  if (IsSkipped()) return;
  char path[] = "/tmp/ostrel-dumps-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EnvChanges env = preloading(OSTREL_COUNT_ADDRESS_DUMPS);
  env.push_back({"OSTREL_COUNT_ADDRESS_DUMPS", path});
  env.insert(env.end(), kOnChange.begin(), kOnChange.end());
  const auto listings = [&path] {
    std::ifstream file(path);
    long count = 0;
    file >> count;
    return count;
  };
  ASSERT_NO_FATAL_FAILURE(startReporting(env, "Published IP address: 10.0.0.5"));
  ASSERT_TRUE(ns().addVethPair("eth1", "peer1"));
  std::this_thread::sleep_for(500ms);

  const long before = listings();
  const auto floodStart = SteadyClock::now();
  ASSERT_TRUE(ns().ipBatch(
      alternating("address add 10.0.9.9/24 dev eth1", "address del 10.0.9.9/24 dev eth1", 20000)));
  const double flood = seconds(SteadyClock::now() - floodStart);
  std::this_thread::sleep_for(1s);  // the look after the last notification
  const long made = listings() - before;
  ::unlink(path);
  std::printf("40,000 notifications in %.3f s: %ld listings\n", flood, made);
  // Four at once, then one every 250 ms while the flood lasts, and one after it.
  EXPECT_LE(made, 4 + static_cast<long>(flood / 0.25) + 2);
  EXPECT_GE(made, 1);
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 2u) << daemonLog();
}

// The address moved thousands of times as fast as the kernel takes it, among other
// notifications: about one report a second, and the last address is the one retained.
TEST_F(ReportOnChangeTest, AFloodOfMovesEndsOnTheLastAddress) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startWatched());

  std::vector<std::string> commands;
  std::string current = "10.0.0.5/24";
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i <= 250; ++i) {
      const std::string next =
          "10.1." + std::to_string(i) + "." + std::to_string(round + 1) + "/24";
      commands.push_back("address del " + current + " dev eth0");
      commands.push_back("address add " + next + " dev eth0");
      commands.push_back("address add fd00::" + std::to_string(round + 1) + ":" +
                         std::to_string(i) + "/64 dev eth0 nodad");
      current = next;
    }
  }
  const auto floodStart = SteadyClock::now();
  ASSERT_TRUE(ns().ipBatch(commands));
  const auto floodEnd = SteadyClock::now();
  const std::string last = "10.1.250.3";

  const auto arrived = subscriber_->waitForLine(Stream::kStdout, "host/pi " + last, 10s);
  ASSERT_TRUE(arrived) << daemonLog();
  std::this_thread::sleep_for(2500ms);
  const auto reports = published();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().text.ends_with(" Published IP address: " + last)) << daemonLog();
  EXPECT_EQ(received().back(), "host/pi " + last);
  const double flood = seconds(floodEnd - floodStart);
  const auto changeReports = reports.size() - 1;
  std::printf("750 moves in %.3f s: %zu change reports, the last %.3f s after the flood\n", flood,
              changeReports, seconds(arrived->at - floodEnd));
  EXPECT_LE(changeReports, static_cast<std::size_t>(flood) + 2) << daemonLog();
}

// With no usable address left the daemon waits for the next tick; the address that comes back
// is reported.
TEST_F(ReportOnChangeTest, AVanishedAddressIsNotReportedAndTheNextOneIs) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startReporting(kOnChange, "Published IP address: 10.0.0.5"));
  ASSERT_TRUE(ns().ip({"address", "del", "10.0.0.5/24", "dev", "eth0"}));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 2u) << daemonLog();
  ASSERT_TRUE(ns().addAddress("eth0", "10.0.2.7/24"));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.0.2.7", 5s))
      << daemonLog();
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 4u) << daemonLog();
}

TEST_F(ReportOnChangeTest, AReconnectionIsFollowedByAReport) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startReporting(kOnChange, "Published IP address: 10.0.0.5"));
  const auto firstAt = published().front().at;

  // A broker without persistence: the retained report goes with it.
  const auto restartedAt = SteadyClock::now();
  ASSERT_EQ(mosquitto_->restart(), "");
  ASSERT_NO_FATAL_FAILURE(subscribe());
  const auto arrived = subscriber_->waitForLine(Stream::kStdout, "host/pi 10.0.0.5", 40s);
  ASSERT_TRUE(arrived) << daemonLog();
  std::printf("broker restart to the retained report: %.3f s\n",
              seconds(arrived->at - restartedAt));
  // Before the first tick: the reconnection's report, not the tick's. Its log line is written
  // once the publication is out, so it may follow the subscriber's copy.
  EXPECT_LT(arrived->at - firstAt, 55s);
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.0.0.5", 10s, 2))
      << daemonLog();
  EXPECT_EQ(published().size(), 2u) << daemonLog();
  expectOnlyReportLines("10.0.0.5");
}

// ---- OSTREL_INTERFACE -----------------------------------------------------------------------

// eth0 (10.0.0.5, first in the kernel's order) and eth1 (10.0.9.9 and an IPv6 address).
class InterfaceTest : public ReportOnChangeTest {
 protected:
  void SetUp() override {
    ReportOnChangeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(ns().addVethPair("eth1", "peer1"));
    ASSERT_TRUE(ns().addAddress("eth1", "fd00::9/64"));
    ASSERT_TRUE(ns().addAddress("eth1", "10.0.9.9/24"));
    ASSERT_TRUE(ns().addVethPair("eth2", "peer2"));
    ASSERT_TRUE(ns().addAddress("eth2", "fd00::2/64"));
  }
};

struct InterfaceCase {
  const char* name;
  std::string interface;
  std::string outcome;  // the first report's
};

void PrintTo(const InterfaceCase& c, std::ostream* os) {
  *os << c.name;
}

class InterfaceChoiceTest : public InterfaceTest,
                            public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(InterfaceChoiceTest, ConsidersThatInterfaceAlone) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(
      startReporting({{"OSTREL_INTERFACE", GetParam().interface}}, GetParam().outcome));
  const auto lines = daemon_->lines(Stream::kStderr);
  ASSERT_EQ(lines.size(), 2u) << daemonLog();
  EXPECT_TRUE(lines[0].text.ends_with(" Publishing IP"));
  EXPECT_FALSE(daemon_->exited());
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, InterfaceChoiceTest,
    ::testing::Values(
        InterfaceCase{"First", "eth0", "Published IP address: 10.0.0.5"},
        InterfaceCase{"Second", "eth1", "Published IP address: 10.0.9.9"},
        InterfaceCase{"Ipv6Only", "eth2", "Error getting IP address: no IP address found on eth2"},
        InterfaceCase{"Missing", "usb0", "Error getting IP address: no interface named usb0"},
        // Names are matched whole.
        InterfaceCase{"PrefixOfAName", "eth", "Error getting IP address: no interface named eth"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterfaceTest, AMissingInterfaceThatComesIsReportedFromOnChange) {
  if (IsSkipped()) return;
  EnvChanges env = kOnChange;
  env.push_back({"OSTREL_INTERFACE", "usb0"});
  ASSERT_NO_FATAL_FAILURE(startReporting(env, "Error getting IP address: no interface named usb0"));
  ASSERT_NO_FATAL_FAILURE(subscribe());

  // Changes on the other interfaces give no report.
  ASSERT_NO_FATAL_FAILURE(moveAddress("10.0.0.5/24", "10.0.1.6/24"));
  ASSERT_TRUE(ns().addVethPair("usb0", "usbpeer0"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 2u) << daemonLog();

  const auto addedAt = SteadyClock::now();
  ASSERT_TRUE(ns().addAddress("usb0", "192.168.7.2/24"));
  const auto arrived = subscriber_->waitForLine(Stream::kStdout, "host/pi 192.168.7.2", 5s);
  ASSERT_TRUE(arrived) << daemonLog();
  std::printf("usb0's address to the report at the subscriber: %.3f s\n",
              seconds(arrived->at - addedAt));
  EXPECT_FALSE(daemon_->exited());
}

// Without OSTREL_REPORT_ON_CHANGE the next tick tries again.
TEST_F(InterfaceTest, SlowAMissingInterfaceThatComesIsReportedAtTheNextTick) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(
      startReporting({{"OSTREL_INTERFACE", "usb0"}}, "no interface named usb0"));
  ASSERT_TRUE(ns().addVethPair("usb0", "usbpeer0"));
  ASSERT_TRUE(ns().addAddress("usb0", "192.168.7.2/24"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 2u) << "reported before the tick";
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 192.168.7.2", 75s))
      << daemonLog();
  const auto retained = readRetained(ns(), "host/pi", listen_);
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi 192.168.7.2");
}

}  // namespace
}  // namespace ostrel::testing
