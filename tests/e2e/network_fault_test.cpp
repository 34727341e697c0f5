// The path between the daemon and a real mosquitto cut on the network, by nftables rules in the
// test's namespace, after the first report: the packets to and from the broker's port dropped,
// or refused with a TCP reset. A dropped path is found only by the unanswered ping, a refused
// one by the socket error of the first segment sent into it; either way, once the path is healed
// the session comes back and the next report reaches the broker. The tests wait for the keep-alive
// and for the 60 s report tick and take about 60 s each, hence their names.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;
using SteadyClock = std::chrono::steady_clock;

const std::vector<std::uint8_t> kPingreq = {0xc0, 0x00};
constexpr const char* kTable = "ostrel_cut";

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Why nftables cannot cut a path in `ns`, or an empty text.
std::string nftUnavailableReason(const NetNamespace& ns) {
  if (findProgram("nft").empty()) return "nft is not installed (Debian package nftables)";
  const auto listed = runCommand(ns.execCommand({"nft", "list", "tables"}));
  if (!listed.succeeded()) {
    return "nftables does not work in a network namespace here: " + listed.output;
  }
  return "";
}

// One way of cutting the path, and how the daemon finds it out.
struct FaultCase {
  const char* name;
  const char* hostname;  // a topic of its own for each case
  // The cut: nftables rules for the namespace's input hook.
  std::vector<std::string> rules;
  // Silence is found only by the unanswered PINGREQ, 10 to 15 s after it. A refusal is found
  // by the reset that the first segment after the cut draws: the connection's TCP keep-alive
  // probe, 15 s into the quiet after the first report, before any PINGREQ is due.
  bool foundByPing;
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
  *out << fault.name;
}

// The segments the tap saw from index `from` on, one a line, for a failure's message.
std::string describeSegments(const TcpTap& tap, std::size_t from, SteadyClock::time_point since) {
  const auto segments = tap.segments();
  std::string text;
  for (std::size_t i = from; i < segments.size(); ++i) {
    const auto& s = segments[i];
    char line[128];
    std::snprintf(line, sizeof line, "  %8.3f s  %5u -> %5u  flags 0x%02x  %zu bytes\n",
                  seconds(s.at - since), s.sourcePort, s.destinationPort, s.flags,
                  s.payload.size());
    text += line;
  }
  return text;
}

class NetworkFaultTest : public DaemonHostTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  NetworkFaultTest() : DaemonHostTest({.address = "10.88.0.2/24", .mosquitto = true}) {}

  ::testing::AssertionResult nft(const std::string& script) {
    const auto result = runCommand(ns().execCommand({"nft", script}));
    if (result.succeeded()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "nft " << script << ": " << result.output;
  }

  // The rules go on the namespace's input hook, where the tap on the loopback interface has
  // already seen the segment: what the daemon sends stays visible while the path is cut.
  ::testing::AssertionResult cut(const FaultCase& fault) {
    const std::string table = std::string("inet ") + kTable;
    std::string script = "add table " + table + "; add chain " + table +
                         " input { type filter hook input priority 0; }";
    for (const auto& rule : fault.rules) script += "; add rule " + table + " input " + rule;
    return nft(script);
  }
  ::testing::AssertionResult heal() { return nft(std::string("delete table inet ") + kTable); }

  // The index of the first line of the broker's log that contains `text`.
  std::optional<std::size_t> brokerLineIndex(std::string_view text) {
    const auto lines = mosquitto_->process().lines(Stream::kStderr);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text.find(text) != std::string::npos) return i;
    }
    return std::nullopt;
  }
};

TEST_P(NetworkFaultTest, SlowCutPathIsGivenUpAndTheNextReportArrivesAfterTheHeal) {
  const FaultCase& fault = GetParam();
  if (const std::string reason = nftUnavailableReason(ns()); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const std::string topic = std::string("host/") + fault.hostname;
  const std::string address = "10.88.0.2";
  auto tap = TcpTap::start(ns(), 1883);
  ASSERT_TRUE(tap) << tap.error();
  const auto opens = [](const TcpTap::Segment& s) { return s.opensTo(1883); };

  ASSERT_NO_FATAL_FAILURE(startDaemon(fault.hostname));
  const auto firstReport =
      daemon_->waitForLine(Stream::kStderr, "Published IP address: " + address, 15s);
  ASSERT_TRUE(firstReport) << daemonLog();
  const auto first = (*tap)->waitFor(opens, 1s);
  ASSERT_TRUE(first);
  const auto connectAt = (*tap)->segments()[*first].at;
  // The broker may log the session a moment after the daemon has logged its report.
  ASSERT_TRUE(mosquitto_->process().waitForLine(Stream::kStderr, "as ostrel-host-client", 5s));
  const auto connected = brokerLineIndex("as ostrel-host-client");
  ASSERT_TRUE(connected) << mosquitto_->process().text(Stream::kStderr);

  // The cut comes once the broker has acknowledged the report's segment, so that nothing of
  // the daemon's is in flight, and the next segment it sends is its own.
  const auto publish = (*tap)->waitFor(
      [](const TcpTap::Segment& s) {
        return s.destinationPort == 1883 && !s.payload.empty() && (s.payload[0] >> 4) == 3;
      },
      5s, *first);
  ASSERT_TRUE(publish) << describeSegments(**tap, *first, connectAt);
  const auto acknowledged = (*tap)->waitFor(
      [](const TcpTap::Segment& s) {
        return s.sourcePort == 1883 && (s.flags & TcpTap::kAck) != 0;
      },
      5s, *publish + 1);
  ASSERT_TRUE(acknowledged) << describeSegments(**tap, *first, connectAt);
  const std::size_t cutIndex = (*tap)->segments().size();
  ASSERT_TRUE(cut(fault));
  const auto cutAt = SteadyClock::now();

  const auto isPing = [](const TcpTap::Segment& s) {
    return s.destinationPort == 1883 && s.payload == kPingreq;
  };
  std::optional<std::size_t> ping;
  if (fault.foundByPing) {
    ping = (*tap)->waitFor(isPing, 45s, cutIndex);
    ASSERT_TRUE(ping) << "no PINGREQ within 45 s of the cut; seen since:\n"
                      << describeSegments(**tap, cutIndex, cutAt);
  }
  const auto attempt =
      (*tap)->waitFor(opens, fault.foundByPing ? 20s : 30s, ping.value_or(cutIndex));
  ASSERT_TRUE(attempt) << "the cut connection was not given up; seen since the cut:\n"
                       << describeSegments(**tap, cutIndex, cutAt);
  const auto lossAt = (*tap)->segments()[*attempt].at;
  const auto isReset = [](const TcpTap::Segment& s) {
    return s.sourcePort == 1883 && (s.flags & TcpTap::kRst) != 0;
  };
  const auto reset = (*tap)->waitFor(isReset, 0ms, cutIndex);
  const auto pinged = (*tap)->waitFor(isPing, 0ms, cutIndex);
  if (fault.foundByPing) {
    EXPECT_FALSE(reset && *reset < *attempt) << "a reset came through the silent path";
  } else {
    EXPECT_TRUE(reset && *reset < *attempt) << "no reset before the new attempt";
    EXPECT_FALSE(pinged && *pinged < *attempt) << "the refused path was only found by the ping";
  }

  ASSERT_TRUE(heal());
  const auto healAt = SteadyClock::now();
  const auto reconnected = mosquitto_->process().waitForLine(
      Stream::kStderr, "as ostrel-host-client", 20s, *connected + 1);
  ASSERT_TRUE(reconnected) << "no new session within 20 s of the heal:\n"
                           << mosquitto_->process().text(Stream::kStderr);

  // The subscriber gets the retained first report at once, then the next report as it comes.
  auto sub = Process::start(
      {"mosquitto_sub", "-h", listen_, "-t", topic, "-v", "-C", "2", "-W", "75"}, {}, &ns());
  ASSERT_TRUE(sub) << sub.error();
  const auto next = (*sub)->waitForLine(Stream::kStdout, topic, 75s, 1);
  ASSERT_TRUE(next) << (*sub)->text(Stream::kStdout) << (*sub)->text(Stream::kStderr);
  EXPECT_EQ(next->text, topic + " " + address);
  const auto report =
      daemon_->waitForLine(Stream::kStderr, "Published IP address: " + address, 5s, 2);
  ASSERT_TRUE(report) << daemonLog();

  std::printf(
      "%s: cut %.3f s after the first report; loss detected (new connection attempt) %.3f s "
      "after the cut; healed %.3f s after the cut; reconnected %.3f s after the heal; next "
      "report at the broker %.3f s after the heal, %.3f s after the first report\n",
      fault.name, seconds(cutAt - firstReport->at), seconds(lossAt - cutAt),
      seconds(healAt - cutAt), seconds(reconnected->at - healAt), seconds(next->at - healAt),
      seconds(next->at - firstReport->at));
  if (fault.foundByPing) {
    const auto pingAt = (*tap)->segments()[*ping].at;
    std::printf("%s: PINGREQ %.3f s after the connection; loss %.3f s after the PINGREQ\n",
                fault.name, seconds(pingAt - connectAt), seconds(lossAt - pingAt));
    EXPECT_GE(seconds(pingAt - connectAt), 29.0);
    EXPECT_LE(seconds(pingAt - connectAt), 36.0);
    EXPECT_GE(seconds(lossAt - pingAt), 9.5);
    EXPECT_LE(seconds(lossAt - pingAt), 16.0);
  } else {
    // The keep-alive probe goes out 15 s after the last segment of the first report.
    EXPECT_LE(seconds(lossAt - connectAt), 17.0);
  }
  expectOnlyReportLines(address);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, NetworkFaultTest,
    ::testing::Values(
        FaultCase{"Drop", "cut-drop", {"tcp dport 1883 drop", "tcp sport 1883 drop"}, true},
        // The resets that the rules send themselves are let through.
        FaultCase{"Reject",
                  "cut-reject",
                  {"tcp flags & rst == rst accept", "tcp dport 1883 reject with tcp reset",
                   "tcp sport 1883 reject with tcp reset"},
                  false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::testing
