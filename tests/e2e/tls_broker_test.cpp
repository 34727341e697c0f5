// The daemon against a real mosquitto with a TLS listener, its certificates made when the tests
// start: the retained report over TLS with a user name and password, read back over TLS;
// certificates that fail verification end the daemon before anything is sent in the clear;
// a broker that wants a client certificate; the way through a SOCKS5 proxy; and the loss and
// reconnection of a TLS connection when the broker freezes or is killed. The tests named Slow
// wait for the keep-alive or the 60 s report tick and take up to about 75 s each.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/aedes.h"
#include "support/microsocks.h"
#include "support/netns.h"
#include "support/notify_socket.h"
#include "support/test_pki.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kTlsPort = 8883;
constexpr char kUser[] = "pi-reporter";
constexpr char kPassword[] = "Tls-9d2e71b4c0";
constexpr char kAddress[] = "10.79.0.2";
constexpr char kPublished[] = "Published IP address: 10.79.0.2";

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool contains(const std::vector<std::uint8_t>& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// A TLS 1.3 record of application data as short as a PINGREQ makes it: the 5-byte header, the
// 2 bytes of the packet, the inner content type and the 16-byte tag.
bool isPingRecord(const TcpTap::Segment& s) {
  return s.destinationPort == kTlsPort && s.payload.size() == 24 && s.payload[0] == 0x17;
}

class TlsBrokerTest : public DaemonHostTest {
 protected:
  TlsBrokerTest() : DaemonHostTest({.address = std::string(kAddress) + "/24"}) {}

  void SetUp() override {
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    if (auto reason = mosquittoUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    std::string whyNot;
    pki_ = sharedTestPki(&whyNot);
    if (pki_ == nullptr) GTEST_SKIP() << "no test certificates: " << whyNot;
  }

  // A mosquitto on listen_ that admits kUser alone, to host/pi only, with a TLS listener on
  // kTlsPort showing `identity`.
  void startTlsBroker(const CertAndKey& identity, const std::string& clientCa = "") {
    auto broker = Mosquitto::start(ns(), listen_, MosquittoUser{kUser, kPassword, "host/pi"},
                                   MosquittoTls{kTlsPort, identity, clientCa});
    ASSERT_TRUE(broker) << broker.error();
    mosquitto_ = std::move(*broker);
    broker_ = mosquitto_.get();
  }

  // The daemon for mqtts://localhost:8883, trusting the test CA, with kUser's credentials and
  // `extra`; the TLS port watched from the start.
  void startTlsDaemon(const EnvChanges& extra = {}) {
    auto tap = TcpTap::start(ns(), kTlsPort);
    ASSERT_TRUE(tap) << tap.error();
    tap_ = std::move(*tap);
    EnvChanges env{{"OSTREL_BROKER", "mqtts://localhost:" + std::to_string(kTlsPort)},
                   {"OSTREL_TLS_CA", pki_->caFile},
                   {"OSTREL_USERNAME", kUser},
                   {"OSTREL_PASSWORD", kPassword}};
    env.insert(env.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
  }

  // mosquitto_sub's options for the TLS port, with `more` after them.
  std::vector<std::string> subscriberTls(std::vector<std::string> more = {}) const {
    std::vector<std::string> options{"-p", std::to_string(kTlsPort), "--cafile", pki_->caFile};
    options.insert(options.end(), more.begin(), more.end());
    return options;
  }

  void expectReportReadBackOverTls(const std::vector<std::string>& more = {}) {
    ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
    const auto retained = readRetained(ns(), "host/pi", listen_,
                                       std::make_pair(std::string(kUser), std::string(kPassword)),
                                       subscriberTls(more));
    ASSERT_TRUE(retained) << retained.error();
    EXPECT_EQ(*retained, "host/pi 10.79.0.2");
    expectOnlyReportLines(kAddress);
  }

  // Nothing the daemon sent to the TLS port showed MQTT in the clear: the CONNECT's protocol
  // name and the password never appear.
  void expectNothingInTheClear() {
    for (const auto& segment : tap_->segments()) {
      if (segment.destinationPort != kTlsPort) continue;
      EXPECT_FALSE(contains(segment.payload, "MQTT")) << "a CONNECT in the clear";
      EXPECT_FALSE(contains(segment.payload, kPassword)) << "the password in the clear";
    }
  }

  const TestPki* pki_ = nullptr;
  std::unique_ptr<TcpTap> tap_;
};

TEST_F(TlsBrokerTest, RetainedReportOverTlsWithUserAndPassword) {
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon());
  ASSERT_NO_FATAL_FAILURE(expectReportReadBackOverTls());
  expectNothingInTheClear();
  EXPECT_EQ(daemonLog().find(kPassword), std::string::npos);
}

// A broker list whose first TLS broker shows a certificate for another name: that broker wins
// the race of the opens, fails verification and is given up; the second, raced again in the same
// establishment, gets the report over TLS. Nothing goes to either in the clear.
TEST_F(TlsBrokerTest, FirstTlsBrokerFailingVerificationSecondGetsTheReport) {
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  auto impostor = Mosquitto::start(ns(), "127.0.0.2", MosquittoUser{kUser, kPassword, "host/pi"},
                                   MosquittoTls{kTlsPort, pki_->otherName});
  ASSERT_TRUE(impostor) << impostor.error();
  ASSERT_NO_FATAL_FAILURE(
      startTlsDaemon({{"OSTREL_BROKER", "mqtts://127.0.0.2:" + std::to_string(kTlsPort) +
                                            ",mqtts://localhost:" + std::to_string(kTlsPort)}}));
  ASSERT_NO_FATAL_FAILURE(expectReportReadBackOverTls());
  expectNothingInTheClear();
  const std::string connected = (*impostor)->connectedText("ostrel-host-client-pi");
  EXPECT_TRUE((*impostor)->process().waitForLine(Stream::kStderr, "New connection from", 0ms))
      << "the first broker was not tried";
  EXPECT_FALSE((*impostor)->process().waitForLine(Stream::kStderr, connected, 0ms))
      << "the broker with the wrong certificate got a session";
}

// What the daemon has mapped: the paths in /proc/PID/maps.
std::string mappedFiles(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(maps), {});
}

// OpenSSL is loaded, with the daemon's TLS module, only by a daemon that has a TLS broker: a
// plain one keeps its memory (libcrypto's relocations alone dirty hundreds of KiB).
TEST_F(TlsBrokerTest, OnlyADaemonWithATlsBrokerLoadsOpenSsl) {
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_NO_FATAL_FAILURE(
      startDaemon("pi", {{"OSTREL_USERNAME", kUser}, {"OSTREL_PASSWORD", kPassword}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
  const std::string plain = mappedFiles(daemon_->pid());
  EXPECT_EQ(plain.find("libcrypto"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("ostrel-tls.so"), std::string::npos) << plain;

  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon());
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
  const std::string tls = mappedFiles(daemon_->pid());
  EXPECT_NE(tls.find("libcrypto"), std::string::npos) << tls;
  EXPECT_NE(tls.find("ostrel-tls.so"), std::string::npos) << tls;
}

// The host's OpenSSL configuration file is not the daemon's: one that names a provider that is
// not installed (a configuration copied from another host, a provider package removed) makes
// OpenSSL refuse every context of a program that reads it, and the daemon reports over TLS all
// the same.
TEST_F(TlsBrokerTest, TheHostsOpensslConfigurationFileIsNotRead) {
  const std::string conf = pki_->dir() + "/absent-provider.cnf";
  {
    std::ofstream out(conf);
    out << "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = providers\n"
           "[providers]\nabsent = absent\n[absent]\nactivate = 1\n";
    ASSERT_TRUE(out) << "cannot write " << conf;
  }
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon({{"OPENSSL_CONF", conf}}));
  ASSERT_NO_FATAL_FAILURE(expectReportReadBackOverTls());
}

struct RefusedCertificate {
  const char* label;
  CertAndKey TestPki::*identity;
  std::string reason;
  bool namesTheTrust = false;  // the reason is followed by the trust the chain was checked against
};

void PrintTo(const RefusedCertificate& c, std::ostream* os) {
  *os << c.label;
}

class TlsRefusedTest : public TlsBrokerTest,
                       public ::testing::WithParamInterface<RefusedCertificate> {};

// The first connection fails in the handshake: the one fatal line with OpenSSL's reason, exit
// status 1, and no CONNECT ever left the daemon.
TEST_P(TlsRefusedTest, CertificateRefusedEndsTheDaemonBeforeAnyConnect) {
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->*GetParam().identity));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon());
  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(30s, line));
  const std::string ca =
      GetParam().namesTheTrust ? " (trusted: OSTREL_TLS_CA " + pki_->caFile + ")" : std::string();
  EXPECT_TRUE(line.ends_with(
      " Error connecting to MQTT broker: network Error : tls: certificate verify failed: " +
      GetParam().reason + ca))
      << line;
  expectNothingInTheClear();
  EXPECT_FALSE(mosquitto_->process()
                   .waitForLine(Stream::kStderr, "New client connected", 500ms)
                   .has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefusedTest,
    ::testing::Values(RefusedCertificate{"AnotherName", &TestPki::otherName,
                                         "hostname mismatch: the certificate is not for localhost"},
                      RefusedCertificate{"Expired", &TestPki::expired, "certificate has expired"},
                      RefusedCertificate{"UnknownCa", &TestPki::unknownCa,
                                         "unable to get local issuer certificate", true}),
    [](const auto& info) { return std::string(info.param.label); });

// A broker that wants a client certificate (require_certificate): the daemon's certificate
// from OSTREL_TLS_CERT and OSTREL_TLS_KEY lets the report through; without one the broker
// refuses, and the first connection's fatal line says so.
TEST_F(TlsBrokerTest, MutualTlsWithAndWithoutTheClientCertificate) {
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker, pki_->caFile));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon(
      {{"OSTREL_TLS_CERT", pki_->client.cert}, {"OSTREL_TLS_KEY", pki_->client.key}}));
  ASSERT_NO_FATAL_FAILURE(
      expectReportReadBackOverTls({"--cert", pki_->client.cert, "--key", pki_->client.key}));
  expectNothingInTheClear();

  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon());
  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(30s, line));
  EXPECT_NE(line.find(" Error connecting to MQTT broker: network Error : "), std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with(": tls: tlsv13 alert certificate required")) << line;
  EXPECT_EQ(line.find(kPassword), std::string::npos);
}

// An encrypted client key: the daemon never asks for the pass phrase (OpenSSL's prompt would
// block on a terminal, or write "Enter PEM pass phrase:" to the log); the one fatal line names
// the variable and how to decrypt the key, before any connection.
TEST_F(TlsBrokerTest, AnEncryptedClientKeyIsAConfigurationErrorWithoutAPrompt) {
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker, pki_->caFile));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon(
      {{"OSTREL_TLS_CERT", pki_->client.cert}, {"OSTREL_TLS_KEY", pki_->encryptedClientKey}}));
  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(30s, line));
  EXPECT_NE(line.find("Error in configuration: OSTREL_TLS_KEY: " + pki_->encryptedClientKey +
                      ": the key is encrypted"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("openssl pkey -in " + pki_->encryptedClientKey), std::string::npos) << line;
  EXPECT_TRUE(tap_->segments().empty()) << "a connection was opened";
}

// A TLS URL on the broker's plain port, and a plain URL on its TLS port: the first
// connection's fatal line says which of the two it is.
TEST_F(TlsBrokerTest, TheWrongPortForTheSchemeIsNamedInTheFatalLine) {
  struct Case {
    const char* what;
    std::string url;
    std::string ending;
  };
  const Case cases[] = {
      {"mqtts:// on the plain port", "mqtts://localhost:1883",
       ": the broker did not answer TLS: plain MQTT port?"},
      {"mqtt:// on the TLS port", "mqtt://localhost:" + std::to_string(kTlsPort),
       ": the broker answered with TLS: use mqtts://"},
  };
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_.reset();
    ASSERT_NO_FATAL_FAILURE(startTlsDaemon({{"OSTREL_BROKER", c.url}}));
    std::string line;
    ASSERT_NO_FATAL_FAILURE(awaitFatalExit(30s, line));
    EXPECT_NE(line.find(" Error connecting to MQTT broker: network Error : "), std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(c.ending)) << line;
  }
}

// A broker URL that has worked, and then fails its reconnection the way a first connection
// would be hinted for (the port now speaks the other protocol): the log line says what failed
// and nothing more, and nothing is sent to the port but the daemon's own tries, in its own
// protocol.
TEST_F(TlsBrokerTest, AReconnectionToAUrlThatWorkedIsNeverHinted) {
  struct Case {
    const char* what;
    std::string url;
    std::uint16_t port;
    FakeBroker::Handler peer;
    std::string cause;   // the beginning of the try's failure, as the log line has it
    std::uint8_t never;  // the first byte of what the daemon must not send to the port
  };
  const Case cases[] = {
      {"mqtts:// whose port now serves plain MQTT", "mqtts://localhost:" + std::to_string(kTlsPort),
       kTlsPort,
       [](FakeConnection& c) {
         const auto first = c.readPacket(5s);
         if (!first || first->front() != 0x10) return c.reset();
         c.send(connackBytes(0));
         c.waitClosedByPeer(5s);
       },
       "network Error : tls: handshake: ", 0x10},
      {"mqtt:// whose port now serves TLS", "mqtt://localhost:1883", 1883,
       [](FakeConnection& c) {
         const auto first = c.readPacket(5s);
         if (!first || first->front() != 0x16) return c.reset();
         c.send(std::vector<std::uint8_t>{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46});
         c.waitClosedByPeer(5s);
       },
       "network Error : read tcp ", 0x16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_.reset();
    ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
    ASSERT_NO_FATAL_FAILURE(
        startTlsDaemon({{"OSTREL_BROKER", c.url}, {"OSTREL_LOG_SESSION", "1"}}));
    ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
    mosquitto_.reset();
    broker_ = nullptr;
    auto fake = startFakeBroker(ns(), c.peer, listen_, c.port);
    ASSERT_TRUE(fake) << fake.error();
    // Tries that the port refused while it changed hands may come first.
    const std::string reconnecting = "Error reconnecting to MQTT broker: " + c.cause;
    const auto line = daemon_->waitForLine(Stream::kStderr, reconnecting, 30s);
    ASSERT_TRUE(line) << daemonLog();
    const std::string failed = line->text.substr(line->text.find(reconnecting));
    EXPECT_NE(failed.find(": connection reset by peer; next try in "), std::string::npos) << failed;
    EXPECT_EQ(failed.find("mqtts://"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("plain MQTT port"), std::string::npos) << failed;
    for (const auto& packet : (*fake)->packets()) {
      EXPECT_NE(packet.bytes.front(), c.never) << "the daemon asked the port in the other protocol";
    }
  }
}

// Trust files rotated on disk while the daemon runs, as an ACME or internal CA agent rotates
// them (written beside, renamed over): the running session goes on, and when the broker comes
// back trusting only the new files the next attempt reads them and reconnects.
class TlsRotationTest : public TlsBrokerTest {
 protected:
  void SetUp() override {
    TlsBrokerTest::SetUp();
    if (IsSkipped()) return;
    char pattern[] = "/tmp/ostrel-rotated-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    TlsBrokerTest::TearDown();
  }
  void install(const std::string& from, const std::string& name) {
    const std::string to = dir_ + "/" + name;
    std::filesystem::copy_file(from, to + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(to + ".new", to);
  }
  // The broker replaced by one started with `identity` and `clientCa`;
  // the daemon reconnects to it (mosquitto logs the client) and publishes the next report.
  void expectReconnectionTo(const CertAndKey& identity, const std::string& clientCa) {
    mosquitto_.reset();
    broker_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(startTlsBroker(identity, clientCa));
    const auto connected = mosquitto_->process().waitForLine(
        Stream::kStderr, mosquitto_->connectedText("ostrel-host-client-pi"), 45s);
    ASSERT_TRUE(connected) << mosquitto_->process().text(Stream::kStderr) << "\ndaemon:\n"
                           << daemonLog();
    EXPECT_FALSE(daemon_->exited());
  }
  std::string dir_;
};

TEST_F(TlsRotationTest, AClientCertificateRenewedOnDiskIsShownAtTheNextConnection) {
  install(pki_->client.cert, "client.pem");
  install(pki_->client.key, "client.key");
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker, pki_->caFile));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon(
      {{"OSTREL_TLS_CERT", dir_ + "/client.pem"}, {"OSTREL_TLS_KEY", dir_ + "/client.key"}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
  const std::size_t opensBefore = tap_->segments().size();
  install(pki_->nextClient.cert, "client.pem");
  install(pki_->nextClient.key, "client.key");
  // The session made with the old certificate is not touched by the change.
  EXPECT_FALSE(
      tap_->waitFor([](const TcpTap::Segment& s) { return s.opensTo(kTlsPort); }, 2s, opensBefore))
      << "a connection was opened while the session ran";
  ASSERT_NO_FATAL_FAILURE(expectReconnectionTo(pki_->broker, pki_->nextCa.cert));
}

TEST_F(TlsRotationTest, ACaFileRotatedOnDiskIsTrustedAtTheNextConnection) {
  install(pki_->caFile, "ca.pem");
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon({{"OSTREL_TLS_CA", dir_ + "/ca.pem"}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
  install(pki_->nextCa.cert, "ca.pem");
  ASSERT_NO_FATAL_FAILURE(expectReconnectionTo(pki_->nextBroker, ""));
}

// A CA file written over in place with its size and time of writing kept: the next connection
// trusts the new CA all the same.
TEST_F(TlsRotationTest, ACaFileRewrittenInPlaceWithItsSizeAndTimeKeptIsTrustedAtTheNextConnection) {
  const std::string ca = dir_ + "/ca.pem";
  const auto [first, next] = pemTextsOfOneLength(pki_->caFile, pki_->nextCa.cert);
  std::ofstream(ca, std::ios::binary) << first;
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon({{"OSTREL_TLS_CA", ca}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
  const auto rewritten = rewriteInPlaceKeepingTimes(ca, next);
  ASSERT_TRUE(rewritten) << rewritten.error();
  ASSERT_NO_FATAL_FAILURE(expectReconnectionTo(pki_->nextBroker, ""));
}

// TLS inside the SOCKS5 tunnel: the proxy carries the handshake, the daemon verifies the
// broker's name as given in the URL.
TEST_F(TlsBrokerTest, ThroughTheProxyToTheTlsBroker) {
  if (auto reason = microsocksUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  MicrosocksOptions options;
  options.bindIpv4 = "127.0.0.2";
  auto proxy = Microsocks::start(ns(), options);
  ASSERT_TRUE(proxy) << proxy.error();
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon({{"all_proxy", "socks5://127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectReportReadBackOverTls());
  EXPECT_TRUE(mosquitto_->process()
                  .waitForLine(Stream::kStderr, "New connection from 127.0.0.2", 5s)
                  .has_value())
      << "the broker saw no connection from the proxy's relay address";
  expectNothingInTheClear();
}

// A certificate rotation gone wrong: the broker comes back from a restart with an expired
// certificate, then with a good one. With OSTREL_LOG_SESSION=1 the log says why the session
// was lost and why each try failed, and STATUS= shows it beside the report, until the broker is
// back; the password shows nowhere.
TEST_F(TlsBrokerTest, ExpiredCertificateAfterARestartIsLoggedAndShownUntilTheBrokerIsBack) {
  // Bounds with room for a loaded machine: each failed try doubles the pause before the next.
  auto notify = NotifySocket::bind(nullptr);
  ASSERT_TRUE(notify) << notify.error();
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon({{"OSTREL_LOG_SESSION", "1"},
                                          {"NOTIFY_SOCKET", (*notify)->name()},
                                          {"WATCHDOG_USEC", std::nullopt},
                                          {"WATCHDOG_PID", std::nullopt}}));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();

  mosquitto_.reset();
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->expired));
  const std::string broker = "mqtts://localhost:" + std::to_string(kTlsPort);
  ASSERT_TRUE(
      daemon_->waitForLine(Stream::kStderr, "Connection to MQTT broker " + broker + " lost: ", 30s))
      << daemonLog();
  const std::string expired =
      "Error reconnecting to MQTT broker: network Error : tls: certificate verify failed: "
      "certificate has expired; next try in ";
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, expired, 60s)) << daemonLog();

  mosquitto_.reset();
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Reconnected to MQTT broker " + broker, 90s))
      << daemonLog();
  EXPECT_EQ(daemonLog().find(kPassword), std::string::npos);
  // The unit's status follows the log line.
  const std::string back =
      std::string("STATUS=") + kPublished + "; connected to " + broker + " since ";
  EXPECT_TRUE((*notify)->waitForMatch(
      [&](const std::string& text) { return text.starts_with(back); }, 15s));

  bool shownExpired = false;
  bool shownBack = false;
  for (const auto& datagram : (*notify)->datagrams()) {
    EXPECT_EQ(datagram.text.find(kPassword), std::string::npos) << datagram.text;
    shownExpired |= datagram.text.starts_with(std::string("STATUS=") + kPublished + "; ") &&
                    datagram.text.find(
                        " failed: network Error : tls: certificate verify failed: "
                        "certificate has expired; next try at ") != std::string::npos;
    shownBack |= datagram.text.starts_with(back);
  }
  EXPECT_TRUE(shownExpired) << daemonLog();
  EXPECT_TRUE(shownBack) << daemonLog();
  std::printf("%s", daemonLog().c_str());
}

// aedes, the second broker, over TLS: the retained report read back through its TLS port.
TEST_F(TlsBrokerTest, RetainedReportOverTlsWithAedes) {
  if (auto reason = aedesUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  auto broker = Aedes::start(ns(), listen_, Aedes::Tls{kTlsPort, pki_->broker});
  ASSERT_TRUE(broker) << broker.error();
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon());
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, kPublished, 15s)) << daemonLog();
  const auto retained = readRetained(ns(), "host/pi", listen_, std::nullopt, subscriberTls());
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi 10.79.0.2");
  expectOnlyReportLines(kAddress);
  expectNothingInTheClear();
}

// Frozen past the ping time-out: the unanswered PINGREQ (a record of its own) gives the TLS
// connection up after the ping time-out, as over TCP; resumed, the broker gets the next report.
TEST_F(TlsBrokerTest, SlowStoppedTlsBrokerIsGivenUpAndTheNextReportArrivesAfterItResumes) {
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon());
  const auto opens = [](const TcpTap::Segment& s) { return s.opensTo(kTlsPort); };
  const auto first = tap_->waitFor(opens, 5s);
  ASSERT_TRUE(first);
  const auto connectAt = tap_->segments()[*first].at;
  const auto published = daemon_->waitForLine(Stream::kStderr, kPublished, 15s);
  ASSERT_TRUE(published) << daemonLog();

  ASSERT_TRUE(mosquitto_->process().signal(SIGSTOP));
  const auto stoppedAt = SteadyClock::now();
  const auto ping = tap_->waitFor(isPingRecord, 45s, *first);
  ASSERT_TRUE(ping) << "no PINGREQ record within 45 s of the connection";
  const auto pingAt = tap_->segments()[*ping].at;
  const auto attempt = tap_->waitFor(opens, 20s, *ping);
  ASSERT_TRUE(attempt) << "no new connection attempt within 20 s of the unanswered PINGREQ";
  const auto attemptAt = tap_->segments()[*attempt].at;
  expectPingLossTimes("TLS broker stopped", pingAt - connectAt, attemptAt - pingAt);

  // The waiting attempt's handshake has the try's 30 s; the broker answers it on resuming.
  std::this_thread::sleep_until(stoppedAt + 50s);
  ASSERT_TRUE(mosquitto_->process().signal(SIGCONT));
  auto sub = Process::start(
      {"mosquitto_sub", "-h", listen_, "-t", "host/pi", "-v", "-R", "-C", "1", "-W", "40", "-u",
       kUser, "-P", kPassword, "-p", std::to_string(kTlsPort), "--cafile", pki_->caFile},
      {}, &ns());
  ASSERT_TRUE(sub) << sub.error();
  const auto second = (*sub)->waitForLine(Stream::kStdout, "host/pi", 40s);
  ASSERT_TRUE(second) << (*sub)->text(Stream::kStderr) << "\ndaemon:\n" << daemonLog();
  EXPECT_EQ(second->text, "host/pi 10.79.0.2");
  expectOnlyReportLines(kAddress);
  expectNothingInTheClear();
}

// Killed: the attempts at about 0, 1 and 3 s are refused; restarted before the one at 7 s, the
// broker gets the TLS connection back and the next report.
TEST_F(TlsBrokerTest, SlowKilledTlsBrokerRestartedGetsTheNextReport) {
  ASSERT_NO_FATAL_FAILURE(startTlsBroker(pki_->broker));
  ASSERT_NO_FATAL_FAILURE(startTlsDaemon());
  const auto published = daemon_->waitForLine(Stream::kStderr, kPublished, 15s);
  ASSERT_TRUE(published) << daemonLog();
  const auto opens = [](const TcpTap::Segment& s) { return s.opensTo(kTlsPort); };
  const auto first = tap_->waitFor(opens, 1s);
  ASSERT_TRUE(first);

  const auto killedAt = SteadyClock::now();
  ASSERT_TRUE(mosquitto_->process().signal(SIGKILL));
  std::optional<std::size_t> attempt = first;
  std::vector<double> refused;
  for (int i = 0; i < 3; ++i) {
    attempt = tap_->waitFor(opens, 10s, *attempt + 1);
    ASSERT_TRUE(attempt) << "reconnection attempt " << i << " not seen";
    refused.push_back(seconds(tap_->segments()[*attempt].at - killedAt));
  }
  ASSERT_EQ(mosquitto_->restart(), "");
  const auto restartedAt = SteadyClock::now();
  const auto connected = mosquitto_->process().waitForLine(
      Stream::kStderr, mosquitto_->connectedText("ostrel-host-client-pi"), 15s);
  ASSERT_TRUE(connected) << mosquitto_->process().text(Stream::kStderr);
  std::printf(
      "after SIGKILL of the TLS broker: refused attempts at %.3f, %.3f, %.3f s; restarted at "
      "%.3f s; reconnected at %.3f s\n",
      refused[0], refused[1], refused[2], seconds(restartedAt - killedAt),
      seconds(connected->at - killedAt));
  EXPECT_LE(refused[0], 1.0);

  const auto next = daemon_->waitForLine(Stream::kStderr, "Published IP address", 75s, 2);
  ASSERT_TRUE(next) << daemonLog();
  const auto retained =
      readRetained(ns(), "host/pi", listen_,
                   std::make_pair(std::string(kUser), std::string(kPassword)), subscriberTls());
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, "host/pi 10.79.0.2");
  expectOnlyReportLines(kAddress);
  expectNothingInTheClear();
}

}  // namespace
}  // namespace ostrel::testing
