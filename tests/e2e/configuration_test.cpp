// The daemon's configuration refused at start-up: each bad broker list, credential combination,
// TLS file setting, topic or session log switch ends the real binary with one fatal line
// that names the variable and the reason, and exit status 1, before any connection is opened and
// without showing a password.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "platform/tls.h"
#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Pw-0b5e9d";
constexpr char kPrefix[] = "Error in configuration: ";

struct BadCase {
  const char* label;
  EnvChanges env;
  // May contain <dir>, which the test replaces with the temporary directory's path.
  std::string reason;  // the fatal line's message after kPrefix
};

void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.label;
}

class ConfigurationTest : public DaemonHostTest, public ::testing::WithParamInterface<BadCase> {
 protected:
  void SetUp() override {
    DaemonHostTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again
    // before the fake is started.
    if (IsSkipped()) return;
    startFake(acceptAndServe());
  }
  void TearDown() override {
    // dir_ is set as soon as the directory exists, so it is removed even when a later assertion
    // ends the test early.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_P(ConfigurationTest, OneFatalLineAndStatus1BeforeAnyConnection) {
  EnvChanges env = GetParam().env;
  const auto makeDir = [&] {
    if (!dir_.empty()) return;
    char dir[] = "/tmp/ostrel-files-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  };
  // A credentials directory whose mqtt-password is there and cannot be read: the variable's
  // value in the table says what stands at that name, a directory, a pipe or a dangling link.
  // A TLS file variable whose value is "pipe" names a FIFO made for it, <dir>/<variable>.
  for (auto& [name, value] : env) {
    if (name.starts_with("OSTREL_TLS_") && value == "pipe") {
      ASSERT_NO_FATAL_FAILURE(makeDir());
      value = dir_ + "/" + name;
      ASSERT_EQ(::mkfifo(value->c_str(), 0600), 0);
    }
    if (name == "CREDENTIALS_DIRECTORY") {
      ASSERT_NO_FATAL_FAILURE(makeDir());
      const std::string path = dir_ + "/mqtt-password";
      if (value == "directory") std::filesystem::create_directory(path);
      if (value == "pipe") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      if (value == "dangling") {
        ASSERT_EQ(::symlink("/nonexistent/mqtt-password", path.c_str()), 0);
      }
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
  EXPECT_EQ(split->message.find("user:"), std::string::npos) << split->message;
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
                "OSTREL_BROKER: broker 1: missing scheme: write tcp://, mqtt://, ssl://, tls:// "
                "or mqtts:// before the host"},
        BadCase{"OtherScheme",
                {{"OSTREL_BROKER", "ws://" + kWithPassword + "broker.lan"}},
                "OSTREL_BROKER: broker 1: unsupported scheme \"ws\": use tcp, mqtt (plain) or "
                "ssl, tls, mqtts (TLS)"},
        BadCase{"PortOutOfRange",
                {{"OSTREL_BROKER", "tcp://127.0.0.1:1883,mqtt://" + kWithPassword + "b:65536"}},
                "OSTREL_BROKER: broker 2: port 65536 out of range 1 to 65535"},
        BadCase{"PortZero",
                {{"OSTREL_BROKER", "tcp://b:0"}},
                "OSTREL_BROKER: broker 1: port 0 out of range 1 to 65535"},
        BadCase{"NoHost",
                {{"OSTREL_BROKER", "mqtt://:1883"}},
                "OSTREL_BROKER: broker 1: missing host in mqtt://"},
        BadCase{"EmptyEntry",
                {{"OSTREL_BROKER", "tcp://127.0.0.1:1883,,tcp://b"}},
                "OSTREL_BROKER: broker 2: empty entry"},
        BadCase{"BadIpv6",
                {{"OSTREL_BROKER", "tcp://[::1"}},
                "OSTREL_BROKER: broker 1: missing ']' in URL host"},
        BadCase{"BlankInThePassword",
                {{"OSTREL_BROKER", "mqtt://u:Pw 0b5e9d@b"}},
                "OSTREL_BROKER: broker 1: invalid character in URL user information"},
        BadCase{"Path",
                {{"OSTREL_BROKER", "mqtt://" + kWithPassword + "b/host/pi"}},
                "OSTREL_BROKER: broker 1: a path, query or fragment after the host in "
                "mqtt://****@b:1883"},
        // A password with digits before an unescaped '/': RFC 3986 ends the host there, so the
        // user name and the password's first digits would read as a host and a port.
        BadCase{"PasswordDigitsBeforeSlash",
                {{"OSTREL_BROKER", "mqtt://user:1234/5678@broker.example"}},
                "OSTREL_BROKER: broker 1: an '@' after the end of the host: percent-encode '/', "
                "'?' and '#' in the user information (%2F, %3F, %23)"},
        // A ',' left as it is in a password splits the list: the first piece's own failure
        // (a port of letters or out of range) is not shown, nor anything of the piece.
        BadCase{"CommaInThePassword",
                {{"OSTREL_BROKER", "mqtt://user:Pw/0b5e9d,x@broker.example"}},
                "OSTREL_BROKER: broker 1: an '@' after the ',' that ends this entry: "
                "percent-encode ',' in the user information (%2C)"},
        BadCase{"CommaInThePasswordAfterDigits",
                {{"OSTREL_BROKER", "mqtt://user:99999,Pw-0b5e9d@broker.example"}},
                "OSTREL_BROKER: broker 1: an '@' after the ',' that ends this entry: "
                "percent-encode ',' in the user information (%2C)"},
        BadCase{"PasswordDigitsOutOfRangeBeforeSlash",
                {{"OSTREL_BROKER", "tcp://127.0.0.1:1883,mqtt://user:99999/abc@broker.example"}},
                "OSTREL_BROKER: broker 2: an '@' after the end of the host: percent-encode '/', "
                "'?' and '#' in the user information (%2F, %3F, %23)"},
        BadCase{"PasswordWithoutUser",
                {{"OSTREL_PASSWORD", kPassword}},
                "OSTREL_PASSWORD: a password without a user name: set OSTREL_USERNAME too"},
        BadCase{"UrlPasswordWithoutUser",
                {{"OSTREL_BROKER", std::string("tcp://:") + kPassword + "@127.0.0.1"}},
                "OSTREL_BROKER: broker 1: a password without a user name in "
                "tcp://:****@127.0.0.1:1883"},
        BadCase{"UnreadableCredential",
                {{"CREDENTIALS_DIRECTORY", "directory"}, {"OSTREL_PASSWORD", kPassword}},
                "credential mqtt-password: cannot read <dir>/mqtt-password: is a directory"},
        BadCase{"DanglingCredential",
                {{"CREDENTIALS_DIRECTORY", "dangling"},
                 {"OSTREL_USERNAME", "u"},
                 {"OSTREL_PASSWORD", kPassword}},
                "credential mqtt-password: cannot open <dir>/mqtt-password: a link to "
                "/nonexistent/mqtt-password, which does not exist"},
        // Opening a pipe would wait for a writer for ever.
        BadCase{"PipeCredential",
                {{"CREDENTIALS_DIRECTORY", "pipe"}, {"OSTREL_USERNAME", "u"}},
                "credential mqtt-password: cannot read <dir>/mqtt-password: not a regular file"},
        BadCase{"UserNameTooLong",
                {{"OSTREL_USERNAME", std::string(65536, 'u')}},
                "OSTREL_USERNAME: longer than the 65535 bytes an MQTT CONNECT carries"},
        BadCase{"UserNameNotUtf8",
                {{"OSTREL_USERNAME", "pi\xc3("}},
                "OSTREL_USERNAME: the user name is not valid UTF-8 at offset 2"},
        BadCase{"UrlUserNameNul",
                {{"OSTREL_BROKER", "tcp://p%00i@127.0.0.1"}},
                "OSTREL_BROKER: broker 1: its user name holds U+0000 at offset 1"},
        // The TLS files are read at start-up, and a build without TLS refuses TLS brokers.
        BadCase{"MissingCaFile",
                {{"OSTREL_BROKER", "mqtts://127.0.0.1"}, {"OSTREL_TLS_CA", "/nonexistent/ca.pem"}},
                kHaveTls ? "OSTREL_TLS_CA: /nonexistent/ca.pem: no such file or directory"
                         : "OSTREL_BROKER: broker 1: mqtts://127.0.0.1:8883 is a TLS broker, and "
                           "this ostrel was built without TLS"},
        // Opening a FIFO would wait for a writer for ever, before any line.
        BadCase{"PipeCaFile",
                {{"OSTREL_BROKER", "mqtts://127.0.0.1"}, {"OSTREL_TLS_CA", "pipe"}},
                kHaveTls ? "OSTREL_TLS_CA: <dir>/OSTREL_TLS_CA: not a regular file or a directory"
                         : "OSTREL_BROKER: broker 1: mqtts://127.0.0.1:8883 is a TLS broker, and "
                           "this ostrel was built without TLS"},
        BadCase{"PipeClientCertificate",
                {{"OSTREL_BROKER", "mqtts://127.0.0.1"},
                 {"OSTREL_TLS_CERT", "pipe"},
                 {"OSTREL_TLS_KEY", "/etc/ostrel/host.key"}},
                kHaveTls ? "OSTREL_TLS_CERT: <dir>/OSTREL_TLS_CERT: not a regular file"
                         : "OSTREL_BROKER: broker 1: mqtts://127.0.0.1:8883 is a TLS broker, and "
                           "this ostrel was built without TLS"},
        BadCase{"DeviceCaFile",
                {{"OSTREL_BROKER", "mqtts://127.0.0.1"}, {"OSTREL_TLS_CA", "/dev/null"}},
                kHaveTls ? "OSTREL_TLS_CA: /dev/null: not a regular file or a directory"
                         : "OSTREL_BROKER: broker 1: mqtts://127.0.0.1:8883 is a TLS broker, and "
                           "this ostrel was built without TLS"},
        BadCase{"CertificateWithoutKey",
                {{"OSTREL_TLS_CERT", "/etc/ostrel/host.pem"}},
                "OSTREL_TLS_CERT: set without OSTREL_TLS_KEY: give the client certificate "
                "and its key together"},
        BadCase{"KeyWithoutCertificate",
                {{"OSTREL_TLS_KEY", "/etc/ostrel/host.key"}},
                "OSTREL_TLS_KEY: set without OSTREL_TLS_CERT: give the client certificate "
                "and its key together"},
        BadCase{"ReportOnChangeYes",
                {{"OSTREL_REPORT_ON_CHANGE", "yes"}},
                "OSTREL_REPORT_ON_CHANGE: must be 1 (on), or 0 or empty (off)"},
        BadCase{"InterfaceNameTooLong",
                {{"OSTREL_INTERFACE", "wlx00c0ca123456a"}},
                "OSTREL_INTERFACE: longer than the 15 bytes of an interface name"},
        BadCase{"InterfaceNameWithSlash",
                {{"OSTREL_INTERFACE", "/sys/class/net"}},
                "OSTREL_INTERFACE: an interface name holds no '/', ':' or white space"},
        BadCase{"InterfaceNameWithBlank",
                {{"OSTREL_INTERFACE", "eth0 "}},
                "OSTREL_INTERFACE: an interface name holds no '/', ':' or white space"},
        BadCase{"StatusTopicWildcard",
                {{"OSTREL_STATUS_TOPIC", "host/+/status"}},
                "OSTREL_STATUS_TOPIC: topic name contains the wildcard '+' at offset 5, which "
                "only a subscription may use"},
        BadCase{"StatusTopicNotUtf8",
                {{"OSTREL_STATUS_TOPIC", "host/pi\xff/status"}},
                "OSTREL_STATUS_TOPIC: topic name is not valid UTF-8 at offset 7"},
        // A topic brokers keep for themselves: mosquitto drops the publication unsaid,
        // aedes the connection.
        BadCase{"StatusTopicReserved",
                {{"OSTREL_STATUS_TOPIC", "$SYS/x"}},
                "OSTREL_STATUS_TOPIC: the topic starts with '$', which brokers keep for their own "
                "topics"},
        // Its will would replace the retained address with "offline".
        BadCase{"StatusTopicIsTheReport",
                {{"OSTREL_STATUS_TOPIC", "host/pi"}},
                "OSTREL_STATUS_TOPIC: the same topic as the report's (host/$OSTREL_HOSTNAME): "
                "each topic the host writes must be its own"},
        // A bare '%' is now the start of a template's sequence.
        BadCase{"StatusTopicLonePercent",
                {{"OSTREL_STATUS_TOPIC", "load/100%"}},
                "OSTREL_STATUS_TOPIC: a lone '%' at the end: write %% for %"},
        BadCase{"TopicUnknownSequence",
                {{"OSTREL_TOPIC", "devices/%n/ip"}},
                "OSTREL_TOPIC: unknown sequence \"%n\" at offset 8: write %h for the host name, "
                "%% for %"},
        BadCase{"TopicsTheSame",
                {{"OSTREL_TOPIC", "d/%h"}, {"OSTREL_IPV6_TOPIC", "d/pi"}},
                "OSTREL_IPV6_TOPIC: the same topic as OSTREL_TOPIC's: each topic the host writes "
                "must be its own"},
        BadCase{"DiscoveryWithoutStatus",
                {{"OSTREL_HA_DISCOVERY", "homeassistant"}},
                "OSTREL_HA_DISCOVERY: needs OSTREL_STATUS_TOPIC, which tells Home Assistant "
                "whether the host is online"},
        BadCase{"LogSessionYes",
                {{"OSTREL_LOG_SESSION", "yes"}},
                "OSTREL_LOG_SESSION: must be 1 (on), or 0 or empty (off)"},
        BadCase{"ReconnectJitterAboveOne",
                {{"OSTREL_RECONNECT_JITTER", "2"}},
                "OSTREL_RECONNECT_JITTER: must be on or 1 (a share of 0.5), a number from 0 "
                "to 1, or 0 or empty (off)"}),
    [](const auto& info) { return std::string(info.param.label); });

// A credential the service's user may not read: the daemon runs in a user namespace of its own,
// where root's capabilities do not reach files of the machine's root, so the file of mode 0000
// cannot be opened as for any unprivileged service user. The daemon refuses to start rather
// than send OSTREL_PASSWORD or no password.
class CredentialPermissionTest : public DaemonHostTest {
 protected:
  void SetUp() override {
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    if (findProgram("unshare").empty()) GTEST_SKIP() << "unshare is not installed (util-linux)";
    startFake(acceptAndServe());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(CredentialPermissionTest, UnreadableCredentialIsAConfigurationError) {
  char dir[] = "/tmp/ostrel-credentials-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  dir_ = dir;
  ASSERT_EQ(::chmod(dir, 0755), 0);
  const std::string path = dir_ + "/mqtt-password";
  {
    std::ofstream file(path);
    file << kPassword << "\n";
  }
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const CommandResult run = runCommand(ns().execCommand(
      {"env", "CREDENTIALS_DIRECTORY=" + dir_, "OSTREL_USERNAME=u",
       std::string("OSTREL_PASSWORD=") + kPassword, "unshare", "--user", OSTREL_BINARY}));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
  EXPECT_NE(run.output.find(std::string(kPrefix) + "credential mqtt-password: cannot open " + path +
                            ": permission denied\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find(kPassword), std::string::npos) << run.output;
  EXPECT_EQ(fake_->connectionCount(), 0u);
}

}  // namespace
}  // namespace ostrel::testing
