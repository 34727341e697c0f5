// The real binary's command line, in a namespace whose broker address a fake broker serves:
// --version and --help (or -h) print and end with status 0, anything else ends with one line on
// standard error and status 2, and none of them opens a connection.

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;

// Two parameterized suites start the ostrel binary with chosen arguments, wait for it to exit and
// for its output to end, and only then read what it wrote. The first suite runs it beside a fake
// broker and compares the namespace's count of active TCP opens before and after, so an attempt at
// another address shows up too. The second passes a broker list through the environment and
// compares standard output as a whole.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineTest : public DaemonHostTest,
                        public ::testing::WithParamInterface<CommandLineCase> {
 protected:
  CommandLineTest() : DaemonHostTest({.address = "10.77.0.2/24"}) {}
};

TEST_P(CommandLineTest, EndsAtOnceWithItsStatusAndOpensNothing) {
  ASSERT_NO_FATAL_FAILURE(startFake(acceptAndServe()));
  const auto opensBefore = ns().tcpActiveOpens();
  ASSERT_TRUE(opensBefore) << opensBefore.error();

  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", {}, {}, GetParam().arguments));
  const auto status = daemon_->waitExit(10s);
  ASSERT_TRUE(status) << "still running; stderr:\n" << daemonLog();
  ASSERT_TRUE(daemon_->waitForEnd(Stream::kStdout, 5s));
  ASSERT_TRUE(daemon_->waitForEnd(Stream::kStderr, 5s));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == GetParam().status)
      << "wait status " << *status;

  const std::string out = daemon_->text(Stream::kStdout);
  const std::string err = daemonLog();
  if (GetParam().status == 0) {
    EXPECT_EQ(err, "");
    const auto lines = daemon_->lines(Stream::kStdout);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(out.ends_with('\n'));
    if (GetParam().arguments[0] == "--version") {
      ASSERT_EQ(lines.size(), 1u) << out;
      const std::string start = std::string("ostrel ") + OSTREL_VERSION_BUILT + ", broker: tcp://" +
                                OSTREL_BROKER_HOST_BUILT + ":1883, client id: ";
      EXPECT_TRUE(lines[0].text.starts_with(start)) << lines[0].text;
      EXPECT_NE(lines[0].text.find("ostrel-host-client", start.size()), std::string::npos)
          << lines[0].text;
    } else {
      EXPECT_EQ(lines[0].text, "Usage: ostrel [--help | --version | --forget]");
      for (const char* mentioned :
           {"OSTREL_HOSTNAME", "all_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy", "NOTIFY_SOCKET",
            "WATCHDOG_USEC", "ostrel(8)", "tcp://" OSTREL_BROKER_HOST_BUILT ":1883",
            "OSTREL_BROKER", "OSTREL_USERNAME", "OSTREL_PASSWORD", "mqtt-password", "OSTREL_TLS_CA",
            "OSTREL_TLS_CERT", "OSTREL_TLS_KEY", "OSTREL_REPORT_ON_CHANGE", "OSTREL_INTERFACE",
            "OSTREL_RECONNECT_JITTER"}) {
        EXPECT_NE(out.find(mentioned), std::string::npos) << mentioned << " not in:\n" << out;
      }
      for (const char* mentioned :
           {"OSTREL_TOPIC", "OSTREL_IPV6_TOPIC", "OSTREL_HA_DISCOVERY", "--forget"}) {
        EXPECT_NE(out.find(mentioned), std::string::npos) << mentioned << " not in:\n" << out;
      }
    }
  } else {
    EXPECT_EQ(out, "");
    const auto lines = daemon_->lines(Stream::kStderr);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(lines[0].text.size() + 1, err.size()) << err;
    EXPECT_TRUE(lines[0].text.starts_with("ostrel: ")) << err;
    EXPECT_TRUE(lines[0].text.ends_with("usage: ostrel [--help | --version | --forget]")) << err;
  }

  EXPECT_EQ(fake_->connectionCount(), 0u);
  const auto opensAfter = ns().tcpActiveOpens();
  ASSERT_TRUE(opensAfter) << opensAfter.error();
  EXPECT_EQ(*opensAfter, *opensBefore) << "the daemon opened a TCP connection";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Version", {"--version"}, 0}, CommandLineCase{"Help", {"--help"}, 0},
        CommandLineCase{"UnknownWord", {"foo"}, 2}, CommandLineCase{"ShortHelp", {"-h"}, 0},
        CommandLineCase{"ShortHelpThenMore", {"-h", "x"}, 2},
        CommandLineCase{"VersionWithCapital", {"--Version"}, 2},
        CommandLineCase{"HelpWithValue", {"--help=all"}, 2}, CommandLineCase{"Empty", {""}, 2},
        CommandLineCase{"DoubleDash", {"--"}, 2}, CommandLineCase{"LineFeedInside", {"a\nb"}, 2},
        CommandLineCase{"VersionThenMore", {"--version", "x"}, 2},
        CommandLineCase{"HelpAndVersion", {"--help", "--version"}, 2},
        CommandLineCase{"TwoUnknown", {"foo", "bar"}, 2},
        CommandLineCase{"ForgetThenMore", {"--forget", "x"}, 2}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

struct VersionCase {
  const char* name;
  std::string brokers;  // OSTREL_BROKER
  std::string shown;    // what --version says of them
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << c.name;
}

class VersionBrokersTest : public DaemonHostTest,
                           public ::testing::WithParamInterface<VersionCase> {};

// --version tells the brokers OSTREL_BROKER names, passwords masked, or why it names none; it
// opens nothing, whatever the list holds.
TEST_P(VersionBrokersTest, ListsTheConfiguredBrokers) {
  ASSERT_NO_FATAL_FAILURE(
      startDaemon("pi", {{"OSTREL_BROKER", GetParam().brokers}}, {}, {"--version"}));
  const auto status = daemon_->waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  ASSERT_TRUE(daemon_->waitForEnd(Stream::kStdout, 5s));
  const std::string out = daemon_->text(Stream::kStdout);
  EXPECT_EQ(out, std::string("ostrel ") + OSTREL_VERSION_BUILT + ", " + GetParam().shown +
                     ", client id: ostrel-host-client-<OSTREL_HOSTNAME, escaped> "
                     "(ostrel-host-client without a name; at MQTT 3.1, over 23 bytes: "
                     "ostrel-<its hash>)\n");
  EXPECT_EQ(out.find("Pw-51e0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, VersionBrokersTest,
    ::testing::Values(
        VersionCase{"One", "mqtt://broker.lan", "broker: mqtt://broker.lan:1883"},
        VersionCase{"SeveralWithAPassword", "tcp://[fd00::1]:1884, mqtt://pi:Pw-51e0@b",
                    "brokers: tcp://[fd00::1]:1884, mqtt://pi:****@b:1883"},
        VersionCase{"Refused", "mqtt://pi:Pw-51e0@b:0",
                    "broker: none (OSTREL_BROKER: broker 1: port 0 out of range 1 to 65535)"},
        // A ':' in the user name is shown encoded, not as the start of a password.
        VersionCase{"UserNameWithAColon", "mqtt://p%3Ai:Pw-51e0@b",
                    "broker: mqtt://p%3Ai:****@b:1883"},
        // Digits of the password before a '/' are not shown as a port.
        VersionCase{"PasswordDigitsBeforeSlash", "mqtt://pi:4711/Pw-51e0@b",
                    "broker: none (OSTREL_BROKER: broker 1: an '@' after the end of the host: "
                    "percent-encode '/', '?' and '#' in the user information (%2F, %3F, %23))"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::testing
