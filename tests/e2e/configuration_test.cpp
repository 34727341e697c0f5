// The daemon's configuration refused at start-up: each bad broker list, credential combination
// or TLS file setting ends the real binary with one fatal line that names the variable and the
// reason, and exit status 1, before any connection is opened and without showing a password.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "platform/tls.h"
#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Pw-0b5e9d";
constexpr char kPrefix[] = "Error connecting to MQTT broker: ";

struct BadCase {
  const char* label;
  EnvChanges env;
  std::string reason;  // the fatal line's message after kPrefix
};

void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.label;
}

class ConfigurationTest : public DaemonHostTest, public ::testing::WithParamInterface<BadCase> {
 protected:
  void SetUp() override {
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    startFake(acceptAndServe());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_P(ConfigurationTest, OneFatalLineAndStatus1BeforeAnyConnection) {
  EnvChanges env = GetParam().env;
  // A credentials directory whose mqtt-password cannot be read: a directory of that name.
  for (auto& [name, value] : env) {
    if (name == "CREDENTIALS_DIRECTORY") {
      char dir[] = "/tmp/ostrel-credentials-XXXXXX";
      ASSERT_NE(::mkdtemp(dir), nullptr);
      dir_ = dir;
      std::filesystem::create_directory(dir_ + "/mqtt-password");
      value = dir_;
    }
  }
  const auto opensBefore = ns().tcpActiveOpens();
  ASSERT_TRUE(opensBefore) << opensBefore.error();
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(10s, line));
  const auto split = splitLogLine(line);
  ASSERT_TRUE(split) << line;
  std::string reason = GetParam().reason;
  if (const auto at = reason.find("<dir>"); at != std::string::npos) reason.replace(at, 5, dir_);
  EXPECT_EQ(split->message, kPrefix + reason);
  EXPECT_EQ(daemonLog().find(kPassword), std::string::npos) << daemonLog();

  EXPECT_EQ(fake_->connectionCount(), 0u);
  const auto opensAfter = ns().tcpActiveOpens();
  ASSERT_TRUE(opensAfter) << opensAfter.error();
  EXPECT_EQ(*opensAfter, *opensBefore) << "the daemon opened a TCP connection";
}

const std::string kWithPassword = std::string("u:") + kPassword + "@";

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigurationTest,
    ::testing::Values(
        BadCase{"NoScheme",
                {{"OSTREL_BROKER", "broker.lan:1883"}},
                "OSTREL_BROKER broker 1: missing scheme: write tcp://, mqtt://, ssl://, tls:// "
                "or mqtts:// before the host"},
        BadCase{"OtherScheme",
                {{"OSTREL_BROKER", "ws://" + kWithPassword + "broker.lan"}},
                "OSTREL_BROKER broker 1: unsupported scheme \"ws\": use tcp, mqtt (plain) or "
                "ssl, tls, mqtts (TLS)"},
        BadCase{"PortOutOfRange",
                {{"OSTREL_BROKER", "tcp://127.0.0.1:1883,mqtt://" + kWithPassword + "b:65536"}},
                "OSTREL_BROKER broker 2: port 65536 out of range 1 to 65535"},
        BadCase{"PortZero",
                {{"OSTREL_BROKER", "tcp://b:0"}},
                "OSTREL_BROKER broker 1: port 0 out of range 1 to 65535"},
        BadCase{"NoHost",
                {{"OSTREL_BROKER", "mqtt://:1883"}},
                "OSTREL_BROKER broker 1: missing host in mqtt://"},
        BadCase{"EmptyEntry",
                {{"OSTREL_BROKER", "tcp://127.0.0.1:1883,,tcp://b"}},
                "OSTREL_BROKER broker 2: empty entry"},
        BadCase{"BadIpv6",
                {{"OSTREL_BROKER", "tcp://[::1"}},
                "OSTREL_BROKER broker 1: missing ']' in URL host"},
        BadCase{"BlankInThePassword",
                {{"OSTREL_BROKER", "mqtt://u:Pw 0b5e9d@b"}},
                "OSTREL_BROKER broker 1: invalid character in URL user information"},
        BadCase{"Path",
                {{"OSTREL_BROKER", "mqtt://" + kWithPassword + "b/host/pi"}},
                "OSTREL_BROKER broker 1: a path, query or fragment after the host in "
                "mqtt://u:****@b:1883"},
        BadCase{"PasswordWithoutUser",
                {{"OSTREL_PASSWORD", kPassword}},
                "OSTREL_PASSWORD gives a password without a user name: set OSTREL_USERNAME "
                "too"},
        BadCase{"UrlPasswordWithoutUser",
                {{"OSTREL_BROKER", std::string("tcp://:") + kPassword + "@127.0.0.1"}},
                "OSTREL_BROKER broker 1: a password without a user name in "
                "tcp://:****@127.0.0.1:1883"},
        BadCase{"UnreadableCredential",
                {{"CREDENTIALS_DIRECTORY", ""}, {"OSTREL_PASSWORD", kPassword}},
                "credential mqtt-password: cannot read <dir>/mqtt-password: is a directory"},
        BadCase{"UserNameTooLong",
                {{"OSTREL_USERNAME", std::string(65536, 'u')}},
                "OSTREL_USERNAME is longer than the 65535 bytes an MQTT CONNECT carries"},
        // The TLS files are read at start-up, and a build without TLS refuses TLS brokers.
        BadCase{"MissingCaFile",
                {{"OSTREL_BROKER", "mqtts://127.0.0.1"}, {"OSTREL_TLS_CA", "/nonexistent/ca.pem"}},
                kHaveTls ? "OSTREL_TLS_CA: /nonexistent/ca.pem: no such file or directory"
                         : "OSTREL_BROKER broker 1: mqtts://127.0.0.1:8883 is a TLS broker, and "
                           "this ostrel was built without TLS"},
        BadCase{"CertificateWithoutKey",
                {{"OSTREL_TLS_CERT", "/etc/ostrel/host.pem"}},
                "OSTREL_TLS_CERT is set without OSTREL_TLS_KEY: give the client certificate "
                "and its key together"},
        BadCase{"KeyWithoutCertificate",
                {{"OSTREL_TLS_KEY", "/etc/ostrel/host.key"}},
                "OSTREL_TLS_KEY is set without OSTREL_TLS_CERT: give the client certificate "
                "and its key together"},
        BadCase{"ReconnectJitterAboveOne",
                {{"OSTREL_RECONNECT_JITTER", "2"}},
                "OSTREL_RECONNECT_JITTER: neither on, 1 (a share of 0.5) nor a number from 0 "
                "to 1"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrel::testing
