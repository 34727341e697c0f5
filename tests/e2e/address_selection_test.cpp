// Which address the real binary reports, for interfaces set up in a network namespace of the
// test's own: observed in its log line and in the PUBLISH a fake broker receives.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Stream = Process::Stream;

Bytes publishBytes(const std::string& topic, const std::string& payload) {
  const std::size_t length = 2 + topic.size() + payload.size();  // below 128 here
  Bytes bytes{0x31, static_cast<std::uint8_t>(length), 0x00,
              static_cast<std::uint8_t>(topic.size())};
  bytes.insert(bytes.end(), topic.begin(), topic.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// The IPv4 addresses of the namespace as the kernel lists them, loopback's 127.0.0.1 left out.
std::vector<std::string> listedIpv4(const NetNamespace& ns) {
  const CommandResult shown = runCommand({"ip", "-n", ns.name(), "-o", "-4", "addr", "show"});
  std::vector<std::string> addresses;
  std::istringstream in(shown.output);
  for (std::string word; in >> word;) {
    if (word != "inet" || !(in >> word)) continue;
    const std::string address = word.substr(0, word.find('/'));
    if (address != "127.0.0.1") addresses.push_back(address);
  }
  return addresses;
}

struct AddressCase {
  const char* name;
  std::vector<IpArgs> setup;  // "ip -n <namespace> ..." commands, in order
  // The IPv4 addresses besides 127.0.0.1 in the order the kernel lists them: what makes the
  // case mean what it says.
  std::vector<std::string> listedOrder;
  std::string reported;       // empty: no address qualifies
  bool setupMayFail = false;  // the kernel may refuse the set-up: the case is skipped then
};

void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.name;
}

class AddressSelectionTest : public DaemonHostTest,
                             public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressSelectionTest, ReportsTheFirstNonLoopbackIpv4Address) {
  const AddressCase& param = GetParam();
  for (const IpArgs& args : param.setup) {
    auto done = ns().ip(args);
    if (!done && param.setupMayFail) GTEST_SKIP() << "the kernel refuses: " << done.message();
    ASSERT_TRUE(done);
  }
  ASSERT_EQ(listedIpv4(ns()), param.listedOrder);

  ASSERT_NO_FATAL_FAILURE(startFake(acceptAndServe()));
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi"));
  const auto outcome = daemon_->waitForLine(Stream::kStderr, "IP address", 15s, 1);
  ASSERT_TRUE(outcome) << daemonLog();

  if (param.reported.empty()) {
    EXPECT_TRUE(outcome->text.ends_with(" Error getting IP address: no IP address found"))
        << outcome->text;
    // Once the daemon is gone and its connection closed, everything it sent has arrived.
    ASSERT_TRUE(daemon_->signal(SIGTERM));
    ASSERT_TRUE(fake_->waitForFinishedHandlers(1, 10s));
    EXPECT_EQ(fake_->packets().size(), 1u) << "something besides the CONNECT was sent";
    return;
  }
  EXPECT_TRUE(outcome->text.ends_with(" Published IP address: " + param.reported)) << outcome->text;
  ASSERT_TRUE(fake_->waitForPacketCount(2, 5s));
  EXPECT_EQ(fake_->packets()[1].bytes, publishBytes("host/pi", param.reported));
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, AddressSelectionTest,
    ::testing::Values(
        AddressCase{"LoopbackOnly", {}, {}, ""},
        AddressCase{"LoopbackRangeOnAVethIsPassedOver",
                    vethUp("eth0", "peer0") +
                        std::vector<IpArgs>{{"addr", "add", "127.0.1.1/24", "dev", "eth0"},
                                            {"addr", "add", "10.0.0.5/24", "dev", "eth0"}},
                    {"127.0.1.1", "10.0.0.5"},
                    "10.0.0.5"},
        AddressCase{"InterfaceDownListedFirst",
                    std::vector<IpArgs>{
                        {"link", "add", "down0", "type", "veth", "peer", "name", "downpeer0"},
                        {"addr", "add", "10.9.9.9/24", "dev", "down0"}} +
                        vethUp("eth0", "peer0") +
                        std::vector<IpArgs>{{"addr", "add", "10.0.0.5/24", "dev", "eth0"}},
                    {"10.9.9.9", "10.0.0.5"},
                    "10.9.9.9"},
        AddressCase{
            "PointToPointLocalAddress",
            vethUp("eth0", "peer0") +
                std::vector<IpArgs>{{"addr", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "eth0"}},
            {"10.8.0.2"},
            "10.8.0.2"},
        AddressCase{"Ipv6Only",
                    vethUp("eth0", "peer0") +
                        std::vector<IpArgs>{{"addr", "add", "fd00::5/64", "dev", "eth0", "nodad"}},
                    {},
                    ""},
        AddressCase{"LinkLocalListedFirst",
                    vethUp("eth0", "peer0") + vethUp("eth1", "peer1") +
                        std::vector<IpArgs>{{"addr", "add", "169.254.7.9/16", "dev", "eth0"},
                                            {"addr", "add", "10.0.0.5/24", "dev", "eth1"}},
                    {"169.254.7.9", "10.0.0.5"},
                    "169.254.7.9"},
        AddressCase{
            "MappedIpv6",
            vethUp("eth0", "peer0") +
                std::vector<IpArgs>{{"addr", "add", "::ffff:10.1.2.3/128", "dev", "eth0", "nodad"}},
            {},
            "10.1.2.3",
            true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::testing
