// The daemon against an environment that holds more than anyone would put there: a host name of
// 100 KB, host names a broker refuses in a topic, proxy URLs and no-proxy texts of 100 KB. The real
// binary runs in a namespace of its own with a fake broker; whatever the environment holds, it
// neither crashes nor hangs: it reports, or says in its log why it cannot.

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <ostream>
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

struct RefusedNameCase {
  const char* label;
  std::string hostname;
  std::string refusal;  // the error text of the report
};

void PrintTo(const RefusedNameCase& c, std::ostream* os) {
  *os << c.label;
}

class EnvironmentRefusedNameTest : public EnvironmentTest,
                                   public ::testing::WithParamInterface<RefusedNameCase> {};

// A topic a broker would refuse (and answer by closing the connection) is not sent: the report
// says why, and the session it would have broken stays up.
TEST_P(EnvironmentRefusedNameTest, TheReportSaysWhyNothingIsSentAndTheSessionStays) {
  startDaemon(GetParam().hostname);
  EXPECT_EQ(firstOutcome(), "Error publishing IP address: " + GetParam().refusal);
  EXPECT_FALSE(fake_->waitForFinishedHandlers(1, 3s)) << "the connection was closed";
  EXPECT_EQ(fake_->connectionCount(), 1u);
  EXPECT_TRUE(publishes().empty());
  EXPECT_FALSE(daemon_->exited()) << "the daemon ended";
}

INSTANTIATE_TEST_SUITE_P(
    Names, EnvironmentRefusedNameTest,
    ::testing::Values(
        RefusedNameCase{"TooLongForATopic", std::string(kHuge, 'h'),
                        "topic name too long: 100005 bytes, an MQTT string holds at most 65535"},
        RefusedNameCase{"WithPlus", "rack+1",
                        "topic name contains the wildcard '+' at offset 9, which only a "
                        "subscription may use"},
        RefusedNameCase{"WithHash", "#",
                        "topic name contains the wildcard '#' at offset 5, which only a "
                        "subscription may use"},
        RefusedNameCase{"NotUtf8", "bad\xff\xfe\xc0\x80\xed\xa0\x80name",
                        "topic name is not valid UTF-8 at offset 8"},
        RefusedNameCase{"WithALineFeed", "pi\n",
                        "topic name contains the control character U+000A at offset 7"}),
    [](const auto& info) { return std::string(info.param.label); });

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
