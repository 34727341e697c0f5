// The real binary under a stand-in for systemd: an AF_UNIX datagram socket of the test's own,
// named in NOTIFY_SOCKET as a path or as an abstract name, records every notification with the
// time it came. The daemon runs in a namespace whose broker address a fake broker serves.

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/notify_socket.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Stream = Process::Stream;

// Joins the datagrams for failure messages, each in brackets so that the newline inside a report
// with a watchdog part does not blur where one ends; no datagrams give an empty string.
std::string texts(const std::vector<NotifySocket::Datagram>& datagrams) {
  std::string all;
  for (const auto& d : datagrams) all += "[" + d.text + "] ";
  return all;
}

// Signed: negative when `to` is earlier than `from`, which the READY=1 failure message relies on
// by passing the CONNACK time second.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Long enough that a READY=1 sent at start, or on the bare TCP connection, is clearly stamped
// before the CONNACK.
constexpr auto kConnackDelay = 1500ms;

class ServiceNotifyTest : public DaemonHostTest {
 protected:
  explicit ServiceNotifyTest(DaemonHost host = {.address = "10.77.0.2/24"})
      : DaemonHostTest(std::move(host)) {}

  // An abstract name belongs to a network namespace, so that socket is bound inside the daemon's;
  // a path is looked up in the file system and needs none. Call this before notifyEnvironment(),
  // which dereferences notify_.
  void bindNotifySocket(bool abstract) {
    auto socket = NotifySocket::bind(abstract ? &ns() : nullptr);
    ASSERT_TRUE(socket) << socket.error();
    notify_ = std::move(*socket);
  }

  // A broker that answers the CONNECT only after kConnackDelay, and then serves.
  void startSlowBroker() {
    // The handler captures its own copy of the shared pointer rather than `this`, so the time it
    // stores into stays alive as long as the handler does.
    ASSERT_NO_FATAL_FAILURE(startFake([connackAt = connackAt_](FakeConnection& c) {
      if (!c.readPacket(kForever)) return;
      std::this_thread::sleep_for(kConnackDelay);
      // Stored before the send: the other way round, a quick daemon could notify before the time
      // is taken, and a correct READY=1 would seem to precede the CONNACK.
      connackAt->store(Clock::now());
      if (!c.send(connackBytes(0))) return;
      while (auto packet = c.readPacket(kForever)) {
        // The high four bits of the first byte are the MQTT packet type: 0xc0 >> 4 is 12, a
        // PINGREQ. Other packets, the reports among them, are read and left unanswered.
        if (((*packet)[0] >> 4) == 12 && !c.send(kPingrespBytes)) return;
      }
    }));
  }

  // Clears both watchdog variables first, so that a test run under a supervisor does not hand its
  // own to the daemon. The entries of `more` come last and have to win: with WATCHDOG_USEC in it,
  // the list names that variable twice.
  EnvChanges notifyEnvironment(const EnvChanges& more = {}) const {
    EnvChanges env{{"NOTIFY_SOCKET", notify_->name()},
                   {"WATCHDOG_USEC", std::nullopt},
                   {"WATCHDOG_PID", std::nullopt}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  std::unique_ptr<NotifySocket> notify_;
  std::shared_ptr<std::atomic<Clock::time_point>> connackAt_ =
      std::make_shared<std::atomic<Clock::time_point>>();
};

class ServiceNotifyNameTest : public ServiceNotifyTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceNotifyNameTest, ReadyOnceConnectedThenTheFirstReportsStatus) {
  ASSERT_NO_FATAL_FAILURE(bindNotifySocket(GetParam()));
  ASSERT_NO_FATAL_FAILURE(startSlowBroker());
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", notifyEnvironment()));
  ASSERT_TRUE(notify_->waitForCount(2, 15s)) << texts(notify_->datagrams()) << daemonLog();
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 5s));
  // Expected to run its full second: a third notification would end it early, and the next regular
  // report is about a minute off.
  EXPECT_FALSE(notify_->waitForCount(3, 1s)) << "more than two notifications";

  const auto got = notify_->datagrams();
  ASSERT_EQ(got.size(), 2u) << texts(got);
  EXPECT_EQ(got[0].text, "READY=1");
  EXPECT_EQ(got[1].text, "STATUS=Published IP address: 10.77.0.2");
  const auto connack = connackAt_->load();
  // Both times come from the steady clock, so a change of the wall clock cannot reorder them.
  EXPECT_GE(got[0].at, connack) << "READY=1 came " << secondsBetween(got[0].at, connack)
                                << " s before the CONNACK";
  std::printf("NOTIFY_SOCKET=%s: CONNACK sent at %.3f s; READY=1 at %.3f s; %s at %.3f s\n",
              notify_->name().c_str(), secondsBetween(started, connack),
              secondsBetween(started, got[0].at), got[1].text.c_str(),
              secondsBetween(started, got[1].at));
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, ServiceNotifyNameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Abstract" : "Path";
                         });

TEST_F(ServiceNotifyTest, NothingWhenTheFirstConnectionFails) {
  ASSERT_NO_FATAL_FAILURE(bindNotifySocket(false));
  // Return code 5 in a CONNACK means not authorized, which is the reason the fatal line below has
  // to give.
  ASSERT_NO_FATAL_FAILURE(startFake(refuseWith(5)));
  // The watchdog is asked for as well, so that a WATCHDOG=1 sent despite the failed connection
  // would be caught too.
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", notifyEnvironment({{"WATCHDOG_USEC", "180000000"}})));
  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(15s, line));
  EXPECT_NE(line.find("Error connecting to MQTT broker: not Authorized"), std::string::npos);
  // The daemon has already exited here; the wait only leaves time for a datagram sent before its
  // end to be recorded.
  EXPECT_FALSE(notify_->waitForCount(1, 500ms)) << texts(notify_->datagrams());
}

struct WatchdogCase {
  const char* name;
  // Appended to the environment of notifyEnvironment(), so an empty list means neither watchdog
  // variable is set.
  EnvChanges env;
  bool watchdog;
};

// Makes GoogleTest print the case by name instead of dumping its bytes.
void PrintTo(const WatchdogCase& c, std::ostream* os) {
  *os << c.name;
}

class ServiceNotifyWatchdogTest : public ServiceNotifyTest,
                                  public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(ServiceNotifyWatchdogTest, TheReportCarriesWatchdogOnlyWhenAskedOfThisProcess) {
  ASSERT_NO_FATAL_FAILURE(bindNotifySocket(false));
  ASSERT_NO_FATAL_FAILURE(startFake(acceptAndServe()));
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", notifyEnvironment(GetParam().env)));
  ASSERT_TRUE(notify_->waitForCount(2, 15s)) << texts(notify_->datagrams()) << daemonLog();
  const auto got = notify_->datagrams();
  EXPECT_EQ(got[0].text, "READY=1");
  // Status and watchdog have to share one datagram, separated by a newline; a WATCHDOG=1 sent on
  // its own would fail the comparison.
  EXPECT_EQ(got[1].text, std::string("STATUS=Published IP address: 10.77.0.2") +
                             (GetParam().watchdog ? "\nWATCHDOG=1" : ""));
}

// The value 180000000 is in microseconds, 3 minutes. Zero, text that is not a plain number, and a
// WATCHDOG_PID naming process 1 instead of the daemon each have to leave the watchdog part out.
INSTANTIATE_TEST_SUITE_P(
    Environment, ServiceNotifyWatchdogTest,
    ::testing::Values(WatchdogCase{"NoWatchdogUsec", {}, false},
                      WatchdogCase{"WatchdogUsec", {{"WATCHDOG_USEC", "180000000"}}, true},
                      WatchdogCase{"WatchdogUsecZero", {{"WATCHDOG_USEC", "0"}}, false},
                      WatchdogCase{"WatchdogUsecNotANumber", {{"WATCHDOG_USEC", "3min"}}, false},
                      WatchdogCase{"WatchdogPidOfAnother",
                                   {{"WATCHDOG_USEC", "180000000"}, {"WATCHDOG_PID", "1"}},
                                   false}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) { return info.param.name; });

// WATCHDOG_PID naming the daemon itself, as systemd sets it: a shell that exports its own PID
// and then becomes the daemon.
TEST_F(ServiceNotifyTest, WatchdogAndStatusAtEveryReportOfTheMinute) {
  ASSERT_NO_FATAL_FAILURE(bindNotifySocket(false));
  ASSERT_NO_FATAL_FAILURE(startFake(acceptAndServe()));
  // The argument after the script becomes $0, here the daemon's path. exec keeps the process ID,
  // so the exported $$ is still right once the shell has become the daemon.
  auto daemon = Process::start(
      {"sh", "-c", "export WATCHDOG_PID=$$; exec \"$0\"", OSTREL_BINARY},
      daemonEnvironment("pi", notifyEnvironment({{"WATCHDOG_USEC", "180000000"}})), &ns());
  ASSERT_TRUE(daemon) << daemon.error();
  // Handed to the fixture so that daemonLog() reads this process as it would one from
  // startDaemon().
  daemon_ = std::move(*daemon);

  ASSERT_TRUE(notify_->waitForCount(2, 15s)) << texts(notify_->datagrams()) << daemonLog();
  // One 60 s cycle plus 15 s of slack.
  ASSERT_TRUE(notify_->waitForCount(3, 75s)) << texts(notify_->datagrams()) << daemonLog();
  const auto got = notify_->datagrams();
  ASSERT_EQ(got.size(), 3u) << texts(got);
  const std::string report = "STATUS=Published IP address: 10.77.0.2\nWATCHDOG=1";
  EXPECT_EQ(got[0].text, "READY=1");
  EXPECT_EQ(got[1].text, report);
  EXPECT_EQ(got[2].text, report);
  const double apart = secondsBetween(got[1].at, got[2].at);
  // Reports at 0.2 s and 60.2 s are 60.0 apart; 5 s either way allows for a loaded machine.
  EXPECT_GT(apart, 55.0);
  EXPECT_LT(apart, 65.0);
  std::printf("READY=1 at 0 ms; first report at %.3f ms; second at %.3f ms\n",
              1000 * secondsBetween(got[0].at, got[1].at),
              1000 * secondsBetween(got[0].at, got[2].at));
}

// A host without an address to report: the status is the report's error line.
class ServiceNotifyNoAddressTest : public ServiceNotifyTest {
 protected:
  ServiceNotifyNoAddressTest() : ServiceNotifyTest({}) {}
};

TEST_F(ServiceNotifyNoAddressTest, StatusCarriesTheErrorOfTheReport) {
  ASSERT_NO_FATAL_FAILURE(bindNotifySocket(false));
  ASSERT_NO_FATAL_FAILURE(startFake(acceptAndServe()));
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", notifyEnvironment()));
  ASSERT_TRUE(notify_->waitForCount(2, 15s)) << texts(notify_->datagrams()) << daemonLog();
  EXPECT_EQ(notify_->datagrams()[1].text, "STATUS=Error getting IP address: no IP address found");
}

// The daemon's descriptors that are AF_UNIX sockets, by inode, as /proc shows them.
std::size_t unixSocketDescriptors(pid_t pid) {
  // The table lists the sockets of the whole network namespace, other processes' included;
  // matching it against the daemon's own descriptor links narrows it down.
  std::set<std::string> unixInodes;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    // Each pass overwrites `field`, so after seven it holds the inode; the path, an optional
    // eighth column, is never read.
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    unixInodes.insert(field);  // the seventh column
  }
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // With an error code, a descriptor closed since the listing gives an empty target, which
    // matches nothing, instead of an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // For "socket:[12345]", 14 characters long, substr(8, 5) cuts out "12345". TCP sockets have
    // the same form of link, hence the lookup among the inodes.
    if (target.starts_with("socket:[") &&
        unixInodes.contains(target.substr(8, target.size() - 9))) {
      ++count;
    }
  }
  return count;
}

// With a list of brokers, each try of the first connection is announced before it starts, so
// that the unit's start time-out covers it: the try's longest time (30 s, the built-in connect
// and dial time-outs) and a margin of 10 s. Here the first broker refuses at both levels and
// the second accepts: three tries, then READY=1; the reconnection after it announces nothing.
TEST_F(ServiceNotifyTest, AListAnnouncesEachTryOfTheFirstConnection) {
  ASSERT_NO_FATAL_FAILURE(bindNotifySocket(false));
  ASSERT_NO_FATAL_FAILURE(startFake(refuseWith(5)));
  std::atomic<int> accepted{0};
  auto second = startFakeBroker(
      ns(),
      [&accepted](FakeConnection& c) {
        if (!c.readPacket(kForever) || !c.send(connackBytes(0))) return;
        // The first connection is lost once its report is in: a reconnection follows.
        if (accepted++ == 0) {
          c.readPacket(kForever);
          return;
        }
        while (auto packet = c.readPacket(kForever)) {
          if (((*packet)[0] >> 4) == 12 && !c.send(kPingrespBytes)) return;
        }
      },
      listen_, 1884);
  ASSERT_TRUE(second) << second.error();
  const std::string list = "tcp://" + listen_ + ":1883,tcp://" + listen_ + ":1884";
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", notifyEnvironment({{"OSTREL_BROKER", list}})));
  ASSERT_TRUE((*second)->waitForConnections(2, 20s)) << daemonLog();
  // The loss and the reconnection after the report show in STATUS= alone.
  ASSERT_TRUE(notify_->waitForCount(7, 15s)) << texts(notify_->datagrams()) << daemonLog();
  EXPECT_FALSE(notify_->waitForCount(8, 1s)) << texts(notify_->datagrams());

  const auto got = notify_->datagrams();
  ASSERT_EQ(got.size(), 7u) << texts(got);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].text, "EXTEND_TIMEOUT_USEC=40000000");
  EXPECT_EQ(got[3].text, "READY=1");
  // The report's status, the loss's and the reconnection's, in whatever order the report
  // cycle and the session's thread come to them.
  std::vector<std::string> rest;
  for (std::size_t i = 4; i < got.size(); ++i) rest.push_back(got[i].text);
  const auto shown = [&](const std::string& part) {
    return std::ranges::any_of(rest, [&](const std::string& text) {
      return text.starts_with("STATUS=") && text.find(part) != std::string::npos;
    });
  };
  const std::string secondUrl = "tcp://" + listen_ + ":1884";
  EXPECT_TRUE(std::ranges::any_of(rest, [](const std::string& text) {
    return text.starts_with("STATUS=Published IP address: 10.77.0.2");
  })) << texts(got);
  EXPECT_TRUE(shown("connection to " + secondUrl + " lost at ")) << texts(got);
  EXPECT_TRUE(shown("connected to " + secondUrl + " since ")) << texts(got);
  // At MQTT 3.1.1 and at MQTT 3.1 in the first connection, both announced; at the locked level
  // alone in the reconnection, unannounced.
  EXPECT_EQ(fake_->connectionCount(), 3u);
}

// A list whose every broker fails: each try announced, no READY=1.
TEST_F(ServiceNotifyTest, AListThatFailsAnnouncesEachTryAndIsNeverReady) {
  ASSERT_NO_FATAL_FAILURE(bindNotifySocket(false));
  ASSERT_NO_FATAL_FAILURE(startFake(refuseWith(5)));
  const std::string list = "tcp://" + listen_ + ":1883,tcp://" + listen_ + ":9";
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", notifyEnvironment({{"OSTREL_BROKER", list}})));
  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(15s, line));
  EXPECT_FALSE(notify_->waitForCount(4, 500ms)) << texts(notify_->datagrams());
  const auto got = notify_->datagrams();
  ASSERT_EQ(got.size(), 3u) << texts(got);  // the refusing broker's two tries, the port's one
  for (const auto& datagram : got) EXPECT_EQ(datagram.text, "EXTEND_TIMEOUT_USEC=40000000");
}

TEST_F(ServiceNotifyTest, WithoutNotifySocketNoUnixSocketIsOpened) {
  // Bound although the daemon is not told of it, so that the test can also see that nothing
  // arrives.
  ASSERT_NO_FATAL_FAILURE(bindNotifySocket(false));
  ASSERT_NO_FATAL_FAILURE(startFake(acceptAndServe()));
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", {{"NOTIFY_SOCKET", std::nullopt}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 15s));
  EXPECT_EQ(unixSocketDescriptors(daemon_->pid()), 0u);
  EXPECT_EQ(notify_->datagrams().size(), 0u);

  // The same daemon told of the socket holds exactly one.
  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", notifyEnvironment()));
  ASSERT_TRUE(notify_->waitForCount(2, 15s)) << texts(notify_->datagrams()) << daemonLog();
  // Counted after two notifications: a socket opened anew for each would show as none if closed
  // again, or as two if left open.
  EXPECT_EQ(unixSocketDescriptors(daemon_->pid()), 1u);
}

}  // namespace
}  // namespace ostrel::testing
