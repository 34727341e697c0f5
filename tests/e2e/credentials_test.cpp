// The daemon against a mosquitto that admits one user, by a password file and an ACL that
// allows that user host/pi alone: the user name and password from the variables, from a broker
// URL and from systemd's credential; wrong or missing credentials end the daemon at its first
// connection; a list of brokers where the first refuses or goes away. Whatever the daemon
// writes never holds the password.

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/aedes.h"
#include "support/netns.h"
#include "support/notify_socket.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;

constexpr char kUser[] = "pi-reporter";
constexpr char kPassword[] = "Pw-7f3a9c21e5";
constexpr char kPublished[] = "Published IP address: 10.77.0.2";

class CredentialsTest : public DaemonHostTest {
 protected:
  CredentialsTest() : DaemonHostTest({.address = "10.77.0.2/24"}) {}

  void SetUp() override {
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    if (auto reason = mosquittoUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  void TearDown() override {
    if (!credentials_.empty()) std::filesystem::remove_all(credentials_);
  }

  // A mosquitto on `ipv4`:1883 that admits kUser with kPassword, to host/pi only.
  std::unique_ptr<Mosquitto> startGuardedBroker(const std::string& ipv4) {
    auto broker = Mosquitto::start(ns(), ipv4, MosquittoUser{kUser, kPassword, "host/pi"});
    EXPECT_TRUE(broker) << broker.error();
    return broker ? std::move(*broker) : nullptr;
  }

  // A directory as systemd's LoadCredential= makes it, holding mqtt-password.
  std::string credentialsDirectory(const std::string& content) {
    char dir[] = "/tmp/ostrel-credentials-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    credentials_ = dir;
    std::ofstream(credentials_ + "/mqtt-password") << content;
    return credentials_;
  }

  void expectReportReadBack(const std::string& ipv4) {
    ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
    const auto retained =
        readRetained(ns(), "host/pi", ipv4, std::make_pair(std::string(kUser), kPassword));
    ASSERT_TRUE(retained) << retained.error();
    EXPECT_EQ(*retained, "host/pi 10.77.0.2");
    expectOnlyReportLines("10.77.0.2");
  }

  void expectNoPassword(const std::string& written, const char* where) {
    EXPECT_EQ(written.find(kPassword), std::string::npos) << where << ":\n" << written;
  }

  std::string credentials_;
};

TEST_F(CredentialsTest, ReportWithUserAndPasswordFromTheVariables) {
  auto broker = startGuardedBroker(listen_);
  ASSERT_TRUE(broker);
  ASSERT_NO_FATAL_FAILURE(
      startDaemon("pi", {{"OSTREL_USERNAME", kUser}, {"OSTREL_PASSWORD", kPassword}}));
  expectReportReadBack(listen_);
}

// The credential wins over a wrong OSTREL_PASSWORD; its line end is not part of the password.
TEST_F(CredentialsTest, PasswordFromTheCredentialsDirectory) {
  auto broker = startGuardedBroker(listen_);
  ASSERT_TRUE(broker);
  ASSERT_NO_FATAL_FAILURE(startDaemon(
      "pi", {{"OSTREL_USERNAME", kUser},
             {"OSTREL_PASSWORD", "not-the-password"},
             {"CREDENTIALS_DIRECTORY", credentialsDirectory(std::string(kPassword) + "\n")}}));
  expectReportReadBack(listen_);
}

// An empty credential is no password, as an empty variable is: OSTREL_PASSWORD is sent.
TEST_F(CredentialsTest, EmptyCredentialLeavesThePasswordVariable) {
  auto broker = startGuardedBroker(listen_);
  ASSERT_TRUE(broker);
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", {{"OSTREL_USERNAME", kUser},
                                             {"OSTREL_PASSWORD", kPassword},
                                             {"CREDENTIALS_DIRECTORY", credentialsDirectory("")}}));
  expectReportReadBack(listen_);
}

// Credentials in the broker URL, percent-encoded; the daemon's log, its notifications to
// systemd and --version never show the password.
TEST_F(CredentialsTest, UserInformationInTheUrlAndThePasswordNeverShows) {
  auto broker = startGuardedBroker(listen_);
  ASSERT_TRUE(broker);
  auto notify = NotifySocket::bind(nullptr);
  ASSERT_TRUE(notify) << notify.error();
  // "Pw-7f3a9c21e5" with its 'f' and '-' percent-encoded.
  const std::string url = std::string("mqtt://") + kUser + ":Pw%2d7%663a9c21e5@" + listen_;
  const EnvChanges env{{"OSTREL_BROKER", url}, {"NOTIFY_SOCKET", (*notify)->name()}};
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
  expectReportReadBack(listen_);
  ASSERT_TRUE((*notify)->waitForCount(2, 5s));
  std::string notified;
  for (const auto& datagram : (*notify)->datagrams()) notified += datagram.text + "\n";
  EXPECT_NE(notified.find("STATUS=Published IP address: 10.77.0.2"), std::string::npos) << notified;
  expectNoPassword(notified, "notifications");
  expectNoPassword(daemonLog(), "stderr");

  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env, {}, {"--version"}));
  ASSERT_TRUE(daemon_->waitExit(10s));
  ASSERT_TRUE(daemon_->waitForEnd(Stream::kStdout, 5s));
  const std::string version = daemon_->text(Stream::kStdout);
  EXPECT_NE(version.find(", broker: mqtt://" + std::string(kUser) + ":****@" + listen_ +
                         ":1883, client id: "),
            std::string::npos)
      << version;
  expectNoPassword(version, "--version");
  expectNoPassword(daemonLog(), "--version's stderr");
}

struct UrlOverVariablesCase {
  const char* label;
  bool urlPassword;  // the URL carries the password, else OSTREL_PASSWORD does
  EnvChanges env;
};

void PrintTo(const UrlOverVariablesCase& c, std::ostream* os) {
  *os << c.label;
}

class CredentialsUrlOverVariablesTest : public CredentialsTest,
                                        public ::testing::WithParamInterface<UrlOverVariablesCase> {
};

// The broker's URL names the admitted user: another user in the variables is not mixed in, so
// mosquitto admits the daemon and the report is read back.
TEST_P(CredentialsUrlOverVariablesTest, TheUrlsUserIsAdmitted) {
  auto broker = startGuardedBroker(listen_);
  ASSERT_TRUE(broker);
  EnvChanges env = GetParam().env;
  const std::string password = GetParam().urlPassword ? std::string(":") + kPassword : "";
  env.emplace_back("OSTREL_BROKER", std::string("mqtt://") + kUser + password + "@" + listen_);
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
  expectReportReadBack(listen_);
  expectNoPassword(daemonLog(), "stderr");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CredentialsUrlOverVariablesTest,
    ::testing::Values(
        UrlOverVariablesCase{"OtherUserAndPassword",
                             true,
                             {{"OSTREL_USERNAME", "Wrong-user"}, {"OSTREL_PASSWORD", "Wrong-1"}}},
        UrlOverVariablesCase{"OtherUserAlone", true, {{"OSTREL_USERNAME", "Wrong-user"}}},
        UrlOverVariablesCase{"PasswordFromTheVariable",
                             false,
                             {{"OSTREL_USERNAME", "Wrong-user"}, {"OSTREL_PASSWORD", kPassword}}}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusedCase {
  const char* label;
  EnvChanges env;
  int flags;  // the CONNECT's flags: clean session, and the user name and password flags
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.label;
}

class CredentialsRefusedTest : public CredentialsTest,
                               public ::testing::WithParamInterface<RefusedCase> {};

// mosquitto answers CONNACK 5 at MQTT 3.1.1 and again at the 3.1 fallback: the daemon ends at
// its first connection with the broker's reason, and says nothing of the password it tried.
TEST_P(CredentialsRefusedTest, FirstConnectionEndsNotAuthorized) {
  auto broker = startGuardedBroker(listen_);
  ASSERT_TRUE(broker);
  auto tap = TcpTap::start(ns(), 1883);
  ASSERT_TRUE(tap) << tap.error();
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", GetParam().env));
  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(20s, line));
  const auto split = splitLogLine(line);
  ASSERT_TRUE(split) << line;
  EXPECT_EQ(split->message, "Error connecting to MQTT broker: not Authorized");
  expectNoPassword(daemonLog(), "stderr");
  EXPECT_EQ(daemonLog().find("Wrong-"), std::string::npos) << daemonLog();

  // The CONNECTs on the wire: MQTT 3.1.1, then MQTT 3.1, each with the same credential flags.
  const auto isMqtt31Connect = [](const TcpTap::Segment& segment) {
    const auto& p = segment.payload;
    return segment.destinationPort == 1883 && p.size() > 4 && p[0] == 0x10 && p[3] == 6;
  };
  EXPECT_TRUE((*tap)->waitFor(isMqtt31Connect, 5s));
  std::vector<std::pair<int, int>> connects;  // protocol level, connect flags
  for (const auto& segment : (*tap)->segments()) {
    const auto& p = segment.payload;
    if (segment.destinationPort != 1883 || p.size() < 12 || p[0] != 0x10) continue;
    const std::size_t nameLength = p[3];
    if (p.size() > 5 + nameLength) connects.emplace_back(p[4 + nameLength], p[5 + nameLength]);
  }
  const std::vector<std::pair<int, int>> expected{{4, GetParam().flags}, {3, GetParam().flags}};
  EXPECT_EQ(connects, expected);
}

// Wrong or missing credentials, as both brokers meet them.
const RefusedCase kRefusedCases[] = {
    {"WrongPassword", {{"OSTREL_USERNAME", kUser}, {"OSTREL_PASSWORD", "Wrong-1"}}, 0xc2},
    {"WrongUser", {{"OSTREL_USERNAME", "Wrong-user"}, {"OSTREL_PASSWORD", kPassword}}, 0xc2},
    {"UserWithoutPassword", {{"OSTREL_USERNAME", kUser}}, 0x82},
    {"NoCredentials", {}, 0x02},
};

INSTANTIATE_TEST_SUITE_P(Table, CredentialsRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The daemon against an aedes that admits one user. aedes refuses any other CONNECT with return
// code 4 at MQTT 3.1.1, and holds MQTT 3.1's identifiers to 23 bytes, refusing longer ones with
// code 2 before it looks at credentials.
class AedesCredentialsTest : public DaemonHostTest {
 protected:
  AedesCredentialsTest() : DaemonHostTest({.address = "10.77.0.2/24"}) {}

  void SetUp() override {
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    if (auto reason = aedesUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto broker = Aedes::start(ns(), listen_, std::nullopt, Aedes::User{kUser, kPassword});
    ASSERT_TRUE(broker) << broker.error();
    aedes_ = std::move(*broker);
  }

  // A host name whose identifier, ostrel-host-client-rack-7, is 25 bytes: too long for MQTT 3.1.
  static constexpr char kHost[] = "rack-7";
  std::unique_ptr<Aedes> aedes_;
};

TEST_F(AedesCredentialsTest, TheAdmittedUsersReportIsReadBack) {
  ASSERT_NO_FATAL_FAILURE(
      startDaemon(kHost, {{"OSTREL_USERNAME", kUser}, {"OSTREL_PASSWORD", kPassword}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
  EXPECT_TRUE(aedes_->process().waitForLine(
      Stream::kStderr, aedes_->connectedText("ostrel-host-client-rack-7"), 5s));
}

class AedesRefusedTest : public AedesCredentialsTest,
                         public ::testing::WithParamInterface<RefusedCase> {};

// The fatal line gives aedes's answer to MQTT 3.1.1, not its refusal of the fallback.
TEST_P(AedesRefusedTest, FirstConnectionEndsWithTheRefusedCredentials) {
  ASSERT_NO_FATAL_FAILURE(startDaemon(kHost, GetParam().env));
  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(20s, line));
  const auto split = splitLogLine(line);
  ASSERT_TRUE(split) << line;
  EXPECT_EQ(split->message, "Error connecting to MQTT broker: bad user name or password");
  EXPECT_EQ(daemonLog().find("Wrong-"), std::string::npos) << daemonLog();
  EXPECT_EQ(daemonLog().find(kPassword), std::string::npos) << daemonLog();
}

INSTANTIATE_TEST_SUITE_P(Table, AedesRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The first broker of the list refuses the connection (nothing listens there): the second one,
// tried at once in the same establishment, gets the report.
TEST_F(CredentialsTest, FirstBrokerRefusingSecondGetsTheReport) {
  auto broker = startGuardedBroker(listen_);
  ASSERT_TRUE(broker);
  ASSERT_NO_FATAL_FAILURE(
      startDaemon("pi", {{"OSTREL_BROKER", "tcp://127.0.0.2:1883, tcp://" + listen_ + ":1883"},
                         {"OSTREL_USERNAME", kUser},
                         {"OSTREL_PASSWORD", kPassword}}));
  expectReportReadBack(listen_);
}

// The first broker of the list is blackholed (its packets dropped): the second broker's open
// starts one attempt delay later, in the same race, and gets the report long before the first
// broker's dial time-out of 30 s.
TEST_F(CredentialsTest, FirstBrokerBlackholedSecondGetsTheReport) {
  if (findProgram("nft").empty()) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
  // An address beside the host's own, on its link, whose packets go nowhere.
  constexpr char kBlackhole[] = "10.77.0.9";
  const auto dropped = runCommand(ns().execCommand(
      {"nft", std::string("add table inet ostrel_blackhole; add chain inet ostrel_blackhole "
                          "output { type filter hook output priority 0; }; add rule inet "
                          "ostrel_blackhole output ip daddr ") +
                  kBlackhole + " drop"}));
  ASSERT_TRUE(dropped.succeeded()) << dropped.output;
  auto broker = startGuardedBroker(listen_);
  ASSERT_TRUE(broker);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(startDaemon(
      "pi", {{"OSTREL_BROKER", std::string("tcp://") + kBlackhole + ",tcp://" + listen_},
             {"OSTREL_USERNAME", kUser},
             {"OSTREL_PASSWORD", kPassword}}));
  const auto published = daemon_->waitForLine(Stream::kStderr, kPublished, 60s);
  ASSERT_TRUE(published) << daemonLog();
  EXPECT_LT(published->at - start, 20s) << "the blackholed broker held back the second";
  expectReportReadBack(listen_);
}

// Connected to the first broker, which is then killed: the session is repaired on the second,
// without a log line.
TEST_F(CredentialsTest, FirstBrokerKilledSessionRepairedOnTheSecond) {
  auto first = startGuardedBroker("127.0.0.2");
  auto second = startGuardedBroker(listen_);
  ASSERT_TRUE(first && second);
  ASSERT_NO_FATAL_FAILURE(
      startDaemon("pi", {{"OSTREL_BROKER", "tcp://127.0.0.2:1883,tcp://" + listen_ + ":1883"},
                         {"OSTREL_USERNAME", kUser},
                         {"OSTREL_PASSWORD", kPassword}}));
  expectReportReadBack("127.0.0.2");
  const std::string connected = first->connectedText("ostrel-host-client-pi");
  ASSERT_TRUE(first->process().waitForLine(Stream::kStderr, connected, 5s));
  EXPECT_FALSE(second->process().waitForLine(Stream::kStderr, connected, 0ms));

  first->process().signal(SIGKILL);
  // The loss is seen at once (the connection is reset); the next establishment finds the first
  // broker refusing and the second accepting.
  EXPECT_TRUE(second->process().waitForLine(Stream::kStderr, connected, 15s))
      << second->process().text(Stream::kStderr) << daemonLog();
  EXPECT_FALSE(daemon_->exited());
  expectOnlyReportLines("10.77.0.2");
}

}  // namespace
}  // namespace ostrel::testing
