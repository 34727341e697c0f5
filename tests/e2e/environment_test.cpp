// The daemon against an environment that holds more than anyone would put there: a host name of
// 100 KB, a host name that is not UTF-8, proxy URLs and no-proxy texts of 100 KB. The real
// binary runs in a namespace of its own with a fake broker; whatever the environment holds, it
// neither crashes nor hangs: it reports, or says in its log why it cannot.

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;

constexpr std::size_t kHuge = 100'000;

class EnvironmentTest : public DaemonHostTest {
 protected:
  void SetUp() override {
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    prepareHost("10.77.0.2/24");
    startFake(acceptAndServe());
  }

  // The message of the second line of the first report, once it is there.
  std::string firstOutcome() {
    const auto line = daemon_->waitForLine(Stream::kStderr, "IP address", 20s, 1);
    if (!line) {
      ADD_FAILURE() << "no report within 20 s; stderr:\n" << daemonLog().substr(0, 2000);
      return {};
    }
    const auto split = splitLogLine(line->text);
    if (!split) {
      ADD_FAILURE() << "not a log line: " << line->text.substr(0, 200);
      return {};
    }
    return split->message;
  }

  // Every PUBLISH the fake broker has received.
  std::vector<std::vector<std::uint8_t>> publishes() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& record : fake_->packets()) {
      if (!record.bytes.empty() && record.bytes[0] >> 4 == 3) out.push_back(record.bytes);
    }
    return out;
  }
};

TEST_F(EnvironmentTest, AHostNameTooLongForATopicIsReportedAndNothingIsSent) {
  startDaemon(std::string(kHuge, 'h'));
  const std::string outcome = firstOutcome();
  EXPECT_TRUE(outcome.starts_with("Error publishing IP address: topic name too long"))
      << outcome.substr(0, 200);
  EXPECT_TRUE(publishes().empty());
  EXPECT_FALSE(daemon_->exited()) << "the daemon ended";
}

TEST_F(EnvironmentTest, AHostNameThatIsNotUtf8GoesOutUnchanged) {
  const std::string hostname = "bad\xff\xfe\xc0\x80\xed\xa0\x80name";
  startDaemon(hostname);
  EXPECT_EQ(firstOutcome(), "Published IP address: 10.77.0.2");
  ASSERT_TRUE(fake_->waitForPacketCount(2, 10s));
  const auto sent = publishes();
  ASSERT_EQ(sent.size(), 1u);
  const std::string topic = "host/" + hostname;
  const std::string payload = "10.77.0.2";
  std::vector<std::uint8_t> expected{0x31,
                                     static_cast<std::uint8_t>(2 + topic.size() + payload.size()),
                                     0, static_cast<std::uint8_t>(topic.size())};
  expected.insert(expected.end(), topic.begin(), topic.end());
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(sent[0], expected);
}

// A no-proxy text of about 100 KB: many items of every kind, none of them the broker's host.
std::string longNoProxyText() {
  std::string text;
  for (int i = 0; text.size() < kHuge; ++i) {
    text += " *.zone" + std::to_string(i) + ".example, host" + std::to_string(i) +
            ".example., 10." + std::to_string(i % 256) +
            ".0.0/16, 2001:db8::" + std::to_string(i % 10000) + ", 10.0.0.0/33, ,";
  }
  return text;
}

TEST_F(EnvironmentTest, ALongNoProxyTextStillExemptsTheBroker) {
  // The proxy is a port nobody serves: only the exemption lets the report through.
  startDaemon("pi", {{"all_proxy", "socks5://127.0.0.1:9"},
                     {"NO_PROXY", longNoProxyText() + "," + OSTREL_BROKER_HOST_BUILT}});
  EXPECT_EQ(firstOutcome(), "Published IP address: 10.77.0.2");
}

TEST_F(EnvironmentTest, AProxyUrlThatDoesNotParseMeansAPlainOpen) {
  startDaemon("pi", {{"all_proxy", "socks5://" + std::string(kHuge, '^') + ":1080"}});
  EXPECT_EQ(firstOutcome(), "Published IP address: 10.77.0.2");
}

struct FatalCase {
  const char* name;
  EnvChanges proxyVariables;
};

class EnvironmentFatalTest : public EnvironmentTest,
                             public ::testing::WithParamInterface<FatalCase> {};

// Long texts that send the first connection to a proxy that cannot be reached: the daemon
// ends with its fatal line, not with a crash.
TEST_P(EnvironmentFatalTest, EndsWithTheFatalLine) {
  startDaemon("pi", GetParam().proxyVariables);
  std::string line;
  awaitFatalExit(60s, line);
  const auto split = splitLogLine(line);
  ASSERT_TRUE(split) << line.substr(0, 200);
  EXPECT_TRUE(split->message.starts_with(
      "Error connecting to MQTT broker: network Error : socks connect tcp"))
      << split->message.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(
    LongTexts, EnvironmentFatalTest,
    ::testing::Values(
        FatalCase{"ProxyHostOf100KB",
                  {{"all_proxy", "socks5://" + std::string(kHuge, 'p') + ".example:1080"}}},
        FatalCase{"ProxyCredentialsOf100KB",
                  {{"all_proxy", "socks5://" + std::string(kHuge, 'u') + ":" +
                                     std::string(kHuge / 4, 's') + "@127.0.0.1:9"}}},
        FatalCase{"NoProxyTextOf100KBNotMatching",
                  {{"all_proxy", "socks5://127.0.0.1:9"}, {"NO_PROXY", longNoProxyText()}}}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::testing
