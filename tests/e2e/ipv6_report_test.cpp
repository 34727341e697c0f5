// The IPv6 report (OSTREL_IPV6_TOPIC) of the real binary, in a namespace of the test's own
// whose interfaces hold real IPv6 addresses in the states the kernel gives them: usable,
// deprecated, still tentative, DAD-failed, temporary, unique-local, link-local. A real
// mosquitto keeps what the daemon published, read back as a subscriber reads it.

#include <signal.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/notify_socket.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;

// The topic template every test here sets, and the topic it gives with OSTREL_HOSTNAME=pi.
constexpr const char* kIpv6Template = "host/%h/ipv6";
constexpr const char* kIpv6Topic = "host/pi/ipv6";

// The IPv6 report on, and `more`.
EnvChanges withIpv6Report(EnvChanges more = {}) {
  more.emplace_back("OSTREL_IPV6_TOPIC", kIpv6Template);
  return more;
}

// The global-scope IPv6 addresses of the namespace in the kernel's order, each followed by the
// states that keep it from being reported ("2001:db8::5 tentative"). A temporary address,
// whose interface part is random, shows as "* temporary".
std::vector<std::string> listedGlobalIpv6(const NetNamespace& ns) {
  const CommandResult shown =
      runCommand({"ip", "-n", ns.name(), "-o", "-6", "addr", "show", "scope", "global"});
  std::vector<std::string> listed;
  std::istringstream lines(shown.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address;
    std::string states;
    for (std::string word; words >> word;) {
      if (word == "inet6" && words >> address) address = address.substr(0, address.find('/'));
      if (word == "temporary" || word == "deprecated" || word == "tentative" ||
          word == "dadfailed") {
        states += " " + word;
      }
    }
    if (states.starts_with(" temporary")) address = "*";
    listed.push_back(address + states);
  }
  return listed;
}

// Waits up to 10 s for the namespace's IPv6 addresses to show `word` (a state the kernel
// reaches on its own: "temporary", "dadfailed").
::testing::AssertionResult awaitState(const NetNamespace& ns, const std::string& word) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string shown;
  while (std::chrono::steady_clock::now() < until) {
    shown = runCommand({"ip", "-n", ns.name(), "-6", "addr", "show"}).output;
    if (shown.find(" " + word) != std::string::npos) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "no address became " << word << ":\n" << shown;
}

// "sysctl -w" of each setting inside the namespace.
::testing::AssertionResult setSysctls(const NetNamespace& ns,
                                      const std::vector<std::string>& settings) {
  for (const std::string& setting : settings) {
    const CommandResult set = runCommand(ns.execCommand({"sysctl", "-qw", setting}));
    if (!set.succeeded()) return ::testing::AssertionFailure() << setting << ": " << set.output;
  }
  return ::testing::AssertionSuccess();
}

// The namespace's eth0 holds 10.0.0.5/24, so the IPv4 report always finds its address; a real
// mosquitto serves the broker address.
class Ipv6ReportTest : public DaemonHostTest {
 protected:
  Ipv6ReportTest() : DaemonHostTest({.address = "10.0.0.5/24", .mosquitto = true}) {}

  // A veth pair `end`/`peer` in the namespace, both up.
  void addLink(const std::string& end, const std::string& peer) {
    ASSERT_TRUE(ns().addVethPair(end, peer));
    ASSERT_TRUE(ns().setLink(end, true));
    ASSERT_TRUE(ns().setLink(peer, true));
  }

  // Starts the daemon with `env` and waits for the IPv6 report's second line, which must end
  // with `outcome`.
  void startReporting(const EnvChanges& env, const std::string& outcome) {
    ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
    const auto line = daemon_->waitForLine(Stream::kStderr, "IPv6 address", 15s);
    ASSERT_TRUE(line) << daemonLog();
    ASSERT_TRUE(line->text.ends_with(outcome)) << daemonLog();
  }

  // What a subscriber to the IPv6 topic gets first: the retained message as "<topic> <payload>",
  // or, when nothing is retained there, the IPv4 report's retained "host/pi <address>" (the
  // broker answers the subscriptions in their order, and every test here has an IPv4 address
  // to report).
  std::string firstRetained() {
    auto got = readRetained(ns(), kIpv6Topic, listen_, std::nullopt, {"-t", "host/pi"});
    EXPECT_TRUE(got) << got.error();
    return got.value_or("");
  }
};

struct Ipv6Case {
  const char* name;
  std::vector<std::string> sysctls;  // set in the namespace first
  std::vector<IpArgs> setup;         // "ip -n <namespace> ..." commands, in order
  std::string awaited;  // a state the kernel must reach before the daemon starts, or empty
  // The global-scope IPv6 addresses in the kernel's order, as listedGlobalIpv6 shows them:
  // what makes the case mean what it says.
  std::vector<std::string> listedOrder;
  EnvChanges env;        // besides OSTREL_IPV6_TOPIC
  std::string reported;  // the address published, or empty
  std::string error{};   // without an address: the cause after "Error getting IPv6 address: "
};

void PrintTo(const Ipv6Case& c, std::ostream* os) {
  *os << c.name;
}

class Ipv6AddressChoiceTest : public Ipv6ReportTest,
                              public ::testing::WithParamInterface<Ipv6Case> {};

// The far end of dup0 holds 2001:db8:5::5 before dup0 asks for it, so that dup0's duplicate
// address detection fails.
constexpr const char* kDuplicated = "2001:db8:5::5/64";

TEST_P(Ipv6AddressChoiceTest, PublishesThePreferredGlobalAddress) {
  if (IsSkipped()) return;
  const Ipv6Case& param = GetParam();
  std::unique_ptr<NetNamespace> far;
  if (param.awaited == "dadfailed") {
    auto created = NetNamespace::create();
    ASSERT_TRUE(created) << created.error();
    far = std::move(*created);
    ASSERT_TRUE(ns().addVethPair("dup0", *far, "dup1"));
    ASSERT_TRUE(far->setLink("dup1", true));
    ASSERT_TRUE(far->addAddress("dup1", kDuplicated));
  }
  ASSERT_TRUE(setSysctls(ns(), param.sysctls));
  for (const IpArgs& args : param.setup) ASSERT_TRUE(ns().ip(args));
  if (!param.awaited.empty()) {
    ASSERT_TRUE(awaitState(ns(), param.awaited));
  }
  ASSERT_EQ(listedGlobalIpv6(ns()), param.listedOrder);

  if (param.reported.empty()) {
    ASSERT_NO_FATAL_FAILURE(
        startReporting(withIpv6Report(param.env), "Error getting IPv6 address: " + param.error));
    EXPECT_TRUE(firstRetained().starts_with("host/pi "))
        << "something was published on " << kIpv6Topic;
    return;
  }
  ASSERT_NO_FATAL_FAILURE(
      startReporting(withIpv6Report(param.env), "Published IPv6 address: " + param.reported));
  EXPECT_EQ(firstRetained(), std::string(kIpv6Topic) + " " + param.reported);
}

IpArgs addNodad(const std::string& cidr, const std::string& device = "eth0") {
  return {"addr", "add", cidr, "dev", device, "nodad"};
}

// Duplicate address detection on eth0 that waits 10 minutes for its answer: an address added
// there without nodad stays tentative for the whole test.
const std::vector<std::string> kSlowDetection = {"net.ipv6.conf.eth0.dad_transmits=1",
                                                 "net.ipv6.neigh.eth0.retrans_time_ms=600000"};

INSTANTIATE_TEST_SUITE_P(
    States, Ipv6AddressChoiceTest,
    ::testing::Values(
        // eth0 is up, so the kernel has given it a link-local address of its own.
        Ipv6Case{"LinkLocalOnly", {}, {}, "", {}, {}, "", "no IPv6 address found"},
        // Written as the user wrote it, published in the canonical text.
        Ipv6Case{"GlobalAddressInCanonicalText",
                 {},
                 {addNodad("2001:DB8:0:0:1:0:0:5/64")},
                 "",
                 {"2001:db8::1:0:0:5"},
                 {},
                 "2001:db8::1:0:0:5"},
        // An address added later is listed before the ones already there.
        Ipv6Case{
            "DeprecatedListedFirst",
            {},
            {addNodad("2001:db8:1::5/64"),
             {"addr", "add", "2001:db8:2::5/64", "dev", "eth0", "nodad", "preferred_lft", "0"}},
            "",
            {"2001:db8:2::5 deprecated", "2001:db8:1::5"},
            {},
            "2001:db8:1::5"},
        Ipv6Case{"TentativeListedFirst",
                 kSlowDetection,
                 {addNodad("2001:db8:1::5/64"), {"addr", "add", "2001:db8:3::5/64", "dev", "eth0"}},
                 "",
                 {"2001:db8:3::5 tentative", "2001:db8:1::5"},
                 {},
                 "2001:db8:1::5"},
        Ipv6Case{"TentativeAlone",
                 kSlowDetection,
                 {{"addr", "add", "2001:db8:3::5/64", "dev", "eth0"}},
                 "",
                 {"2001:db8:3::5 tentative"},
                 {},
                 "",
                 "no IPv6 address found"},
        // dup0 (made by the test before these commands) comes before good0 in the listing.
        Ipv6Case{"DadFailedListedFirst",
                 {"net.ipv6.conf.dup0.dad_transmits=1", "net.ipv6.neigh.dup0.retrans_time_ms=100"},
                 std::vector<IpArgs>{{"link", "set", "dup0", "up"},
                                     {"addr", "add", kDuplicated, "dev", "dup0"}} +
                     vethUp("good0", "goodpeer0") +
                     std::vector<IpArgs>{addNodad("2001:db8:1::5/64", "good0")},
                 "dadfailed",
                 {"2001:db8:5::5 dadfailed tentative", "2001:db8:1::5"},
                 {},
                 "2001:db8:1::5"},
        // Privacy extensions: the kernel makes a temporary address from the stable one at
        // once, without detection, and lists it first.
        Ipv6Case{"TemporaryBesideItsStableAddress",
                 {"net.ipv6.conf.eth0.accept_dad=0", "net.ipv6.conf.eth0.use_tempaddr=2"},
                 {{"addr", "add", "2001:db8:4::5/64", "dev", "eth0", "mngtmpaddr"}},
                 "temporary",
                 {"* temporary", "2001:db8:4::5"},
                 {},
                 "2001:db8:4::5"},
        Ipv6Case{"GlobalBeforeUniqueLocalListedFirst",
                 {},
                 {addNodad("2001:db8:1::5/64"), addNodad("fd00:1::5/64")},
                 "",
                 {"fd00:1::5", "2001:db8:1::5"},
                 {},
                 "2001:db8:1::5"},
        Ipv6Case{"UniqueLocalWithoutGlobal",
                 {},
                 {addNodad("fd00:1::5/64"), addNodad("fd00:2::5/64")},
                 "",
                 {"fd00:2::5", "fd00:1::5"},
                 {},
                 "fd00:2::5"},
        Ipv6Case{"FirstOfTwoGlobals",
                 {},
                 {addNodad("2001:db8:1::5/64"), addNodad("2001:db8:2::5/64")},
                 "",
                 {"2001:db8:2::5", "2001:db8:1::5"},
                 {},
                 "2001:db8:2::5"},
        // One interface alone: eth0's address, listed first, is not eth1's.
        Ipv6Case{"OneInterface",
                 {},
                 vethUp("eth1", "peer1") +
                     std::vector<IpArgs>{addNodad("2001:db8:1::5/64"),
                                         addNodad("2001:db8:6::5/64", "eth1"),
                                         {"addr", "add", "10.0.6.5/24", "dev", "eth1"}},
                 "",
                 {"2001:db8:1::5", "2001:db8:6::5"},
                 {{"OSTREL_INTERFACE", "eth1"}},
                 "2001:db8:6::5"},
        Ipv6Case{"OneInterfaceWithoutGlobal",
                 {},
                 vethUp("eth1", "peer1") +
                     std::vector<IpArgs>{addNodad("2001:db8:1::5/64"),
                                         {"addr", "add", "10.0.6.5/24", "dev", "eth1"}},
                 "",
                 {"2001:db8:1::5"},
                 {{"OSTREL_INTERFACE", "eth1"}},
                 "",
                 "no IPv6 address found on eth1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ipv6ReportTest, FollowsTheIpv4ReportWithTheSameLinesAndLeavesItsStatusAlone) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ns().addAddress("eth0", "2001:db8:1::5/64"));
  auto notify = NotifySocket::bind(nullptr);
  ASSERT_TRUE(notify) << notify.error();
  ASSERT_NO_FATAL_FAILURE(startReporting(withIpv6Report({{"NOTIFY_SOCKET", (*notify)->name()}}),
                                         "Published IPv6 address: 2001:db8:1::5"));
  std::vector<std::string> messages;
  for (const auto& line : daemon_->lines(Stream::kStderr)) {
    const auto split = splitLogLine(line.text);
    ASSERT_TRUE(split) << line.text;
    messages.push_back(split->message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Publishing IP", "Published IP address: 10.0.0.5",
                                      "Publishing IPv6", "Published IPv6 address: 2001:db8:1::5"}));
  // The unit's status is the IPv4 report's, as without the IPv6 report.
  ASSERT_TRUE((*notify)->waitForCount(2, 5s));
  EXPECT_FALSE((*notify)->waitForCount(3, 1s));
  const auto datagrams = (*notify)->datagrams();
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].text, "READY=1");
  EXPECT_EQ(datagrams[1].text, "STATUS=Published IP address: 10.0.0.5");
  EXPECT_EQ(firstRetained(), "host/pi/ipv6 2001:db8:1::5");
}

TEST_F(Ipv6ReportTest, NoneWithoutItsTopic) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ns().addAddress("eth0", "2001:db8:1::5/64"));
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi"));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.0.0.5", 15s))
      << daemonLog();
  // Stopped, the daemon has written every line of its first reports.
  ASSERT_TRUE(daemon_->signal(SIGTERM));
  ASSERT_TRUE(daemon_->waitExit(10s));
  ASSERT_TRUE(daemon_->waitForEnd(Stream::kStderr, 5s));
  EXPECT_EQ(daemon_->lines(Stream::kStderr).size(), 2u) << daemonLog();
}

// With OSTREL_REPORT_ON_CHANGE=1 the IPv6 report follows its address as the IPv4 report does.
TEST_F(Ipv6ReportTest, OnChangeFollowsTheAddressThroughItsStates) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(addLink("eth1", "peer1"));
  // Detection on eth0 takes 5 s: long enough to see the daemon start with the address
  // tentative, short enough for the test.
  ASSERT_TRUE(setSysctls(
      ns(), {"net.ipv6.conf.eth0.dad_transmits=1", "net.ipv6.neigh.eth0.retrans_time_ms=5000"}));
  ASSERT_TRUE(ns().ip({"addr", "add", "2001:db8:3::5/64", "dev", "eth0"}));
  ASSERT_NO_FATAL_FAILURE(startReporting(withIpv6Report({{"OSTREL_REPORT_ON_CHANGE", "1"}}),
                                         "Error getting IPv6 address: no IPv6 address found"));
  ASSERT_EQ(listedGlobalIpv6(ns()), std::vector<std::string>{"2001:db8:3::5 tentative"})
      << "the address was no longer tentative when the daemon looked";

  // Detection ends: the kernel announces the address again, now usable.
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IPv6 address: 2001:db8:3::5", 15s))
      << daemonLog();
  EXPECT_EQ(firstRetained(), "host/pi/ipv6 2001:db8:3::5");

  // A second address, listed after the first, changes nothing; the first deprecated, as a
  // renumbering does, leaves the second.
  ASSERT_TRUE(ns().addAddress("eth1", "2001:db8:7::5/64"));
  ASSERT_TRUE(ns().ip({"addr", "change", "2001:db8:3::5/64", "dev", "eth0", "preferred_lft", "0"}));
  ASSERT_EQ(listedGlobalIpv6(ns()),
            (std::vector<std::string>{"2001:db8:3::5 deprecated", "2001:db8:7::5"}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IPv6 address: 2001:db8:7::5", 10s))
      << daemonLog();
  EXPECT_EQ(firstRetained(), "host/pi/ipv6 2001:db8:7::5");

  // Three IPv6 reports: the first, detection's end and the deprecation. The IPv4 address never
  // changed: its report was made once.
  std::size_t ipv6Reports = 0;
  std::size_t ipv4Reports = 0;
  for (const auto& line : daemon_->lines(Stream::kStderr)) {
    if (line.text.ends_with(" Publishing IPv6")) ++ipv6Reports;
    if (line.text.ends_with(" Published IP address: 10.0.0.5")) ++ipv4Reports;
  }
  EXPECT_EQ(ipv6Reports, 3u) << daemonLog();
  EXPECT_EQ(ipv4Reports, 1u) << daemonLog();
}

TEST_F(Ipv6ReportTest, OnChangeReportsAgainAfterAReconnection) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ns().addAddress("eth0", "2001:db8:1::5/64"));
  ASSERT_NO_FATAL_FAILURE(startReporting(withIpv6Report({{"OSTREL_REPORT_ON_CHANGE", "1"}}),
                                         "Published IPv6 address: 2001:db8:1::5"));
  // A fresh broker holds nothing until the daemon is back and has reported again.
  ASSERT_EQ(mosquitto_->restart(), "");
  ASSERT_TRUE(
      daemon_->waitForLine(Stream::kStderr, "Published IPv6 address: 2001:db8:1::5", 60s, 4))
      << daemonLog();
  EXPECT_EQ(firstRetained(), "host/pi/ipv6 2001:db8:1::5");
}

// Without OSTREL_REPORT_ON_CHANGE, the minute's tick makes both reports again, the IPv6 one
// with the address chosen then.
TEST_F(Ipv6ReportTest, SlowTheTickReportsBothAddressesAgain) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ns().addAddress("eth0", "2001:db8:1::5/64"));
  ASSERT_NO_FATAL_FAILURE(
      startReporting(withIpv6Report(), "Published IPv6 address: 2001:db8:1::5"));
  // A newer address, listed first; the change alone makes no report.
  ASSERT_TRUE(ns().addAddress("eth0", "2001:db8:8::5/64"));
  ASSERT_TRUE(
      daemon_->waitForLine(Stream::kStderr, "Published IPv6 address: 2001:db8:8::5", 75s, 4))
      << daemonLog();
  std::vector<std::string> messages;
  for (const auto& line : daemon_->lines(Stream::kStderr)) {
    const auto split = splitLogLine(line.text);
    ASSERT_TRUE(split) << line.text;
    messages.push_back(split->message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Publishing IP", "Published IP address: 10.0.0.5",
                                      "Publishing IPv6", "Published IPv6 address: 2001:db8:1::5",
                                      "Publishing IP", "Published IP address: 10.0.0.5",
                                      "Publishing IPv6", "Published IPv6 address: 2001:db8:8::5"}));
  EXPECT_EQ(firstRetained(), "host/pi/ipv6 2001:db8:8::5");
}

}  // namespace
}  // namespace ostrel::testing
