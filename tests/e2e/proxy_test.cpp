// The daemon reaching its broker through a real SOCKS5 proxy named in the environment: the
// real binary, a real mosquitto and a real microsocks in a network namespace of the test's own.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/microsocks.h"
#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;

const std::string kBrokerEndpoint = std::string(OSTREL_BROKER_HOST_BUILT) + ":1883";
// The proxy's own connections leave from this address, so the broker's log tells relayed
// connections from direct ones.
constexpr char kRelayAddress[] = "127.0.0.2";
// No port listens here.
constexpr char kDeadProxy[] = "127.0.0.1:1099";

// A namespace whose one address besides loopback is 10.77.0.2/24, with a mosquitto serving
// the daemon's broker address.
class ProxyTest : public DaemonHostTest {
 protected:
  ProxyTest() : DaemonHostTest({.address = "10.77.0.2/24", .mosquitto = true}) {}
  void SetUp() override {
    if (auto reason = microsocksUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    DaemonHostTest::SetUp();
  }

  // microsocks on 127.0.0.1:1080, with user "user" and password "secret" when asked.
  void startProxy(bool withPassword) {
    MicrosocksOptions options;
    if (withPassword) {
      options.user = "user";
      options.password = "secret";
    }
    options.bindIpv4 = kRelayAddress;
    auto proxy = Microsocks::start(ns(), options);
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_ = std::move(*proxy);
  }

  // The daemon with the proxy variables `proxyVariables` set.
  void startProxiedDaemon(const EnvChanges& proxyVariables) {
    startDaemon("proxytest", proxyVariables);
  }

  // The daemon's first report reached the broker and stays retained there.
  void expectReport() {
    const auto retained = readRetained(ns(), "host/proxytest", listen_);
    ASSERT_TRUE(retained) << retained.error() << "\ndaemon stderr:\n" << daemonLog();
    EXPECT_EQ(*retained, "host/proxytest 10.77.0.2");
    EXPECT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 10s));
  }

  // Whether the broker saw a connection from the proxy's relay address.
  bool brokerSawRelayedConnection() {
    return mosquitto_->process()
        .waitForLine(Stream::kStderr, std::string("New connection from ") + kRelayAddress, 5s)
        .has_value();
  }

  // The daemon ended with exit status 1 after one fatal line ending with `message`.
  void expectFatal(const std::string& message) {
    std::string line;
    ASSERT_NO_FATAL_FAILURE(awaitFatalExit(60s, line));
    EXPECT_TRUE(line.ends_with(" Error connecting to MQTT broker: " + message)) << line;
  }

  std::unique_ptr<Microsocks> proxy_;
};

TEST_F(ProxyTest, ReportGoesThroughTheProxyWithUserAndPassword) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_NO_FATAL_FAILURE(
      startProxiedDaemon({{"all_proxy", "socks5://user:secret@127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectReport());
  EXPECT_TRUE(brokerSawRelayedConnection()) << mosquitto_->process().text(Stream::kStderr);
  EXPECT_EQ(daemonLog().find("secret"), std::string::npos);
}

TEST_F(ProxyTest, WrongPasswordEndsTheDaemonWithoutShowingIt) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_NO_FATAL_FAILURE(
      startProxiedDaemon({{"all_proxy", "socks5://user:wrongsecret@127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectFatal("network Error : socks connect tcp 127.0.0.1:1080->" +
                                      kBrokerEndpoint +
                                      ": username/password authentication failed"));
  EXPECT_EQ(daemonLog().find("secret"), std::string::npos);
  EXPECT_EQ(daemon_->text(Stream::kStdout), "");
}

TEST_F(ProxyTest, NoCredentialsForAProxyThatWantsThem) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_NO_FATAL_FAILURE(startProxiedDaemon({{"all_proxy", "socks5://127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectFatal("network Error : socks connect tcp 127.0.0.1:1080->" +
                                      kBrokerEndpoint + ": no acceptable authentication methods"));
}

TEST_F(ProxyTest, OpenProxyWithAndWithoutOfferedCredentials) {
  ASSERT_NO_FATAL_FAILURE(startProxy(false));
  for (const char* url : {"socks5h://127.0.0.1:1080", "socks5://user:secret@127.0.0.1"}) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(mosquitto_->restart().empty());  // no retained report left from the last run
    ASSERT_NO_FATAL_FAILURE(startProxiedDaemon({{"all_proxy", url}}));
    ASSERT_NO_FATAL_FAILURE(expectReport());
    EXPECT_TRUE(brokerSawRelayedConnection()) << mosquitto_->process().text(Stream::kStderr);
    daemon_.reset();
  }
}

TEST_F(ProxyTest, UpperCaseProxyUrlWinsWhileLowerCaseIsSet) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_NO_FATAL_FAILURE(
      startProxiedDaemon({{"all_proxy", "socks5://user:wrongsecret@127.0.0.1:1080"},
                          {"ALL_PROXY", "socks5://user:secret@127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectReport());
  EXPECT_TRUE(brokerSawRelayedConnection()) << mosquitto_->process().text(Stream::kStderr);
}

TEST_F(ProxyTest, ProxyThatCannotReachTheBroker) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_TRUE(mosquitto_->process().signal(SIGKILL));
  ASSERT_TRUE(mosquitto_->process().waitExit(10s));
  ASSERT_NO_FATAL_FAILURE(
      startProxiedDaemon({{"all_proxy", "socks5://user:secret@127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectFatal("network Error : socks connect tcp 127.0.0.1:1080->" +
                                      kBrokerEndpoint + ": unknown error connection refused"));
  EXPECT_EQ(daemonLog().find("secret"), std::string::npos);
}

TEST_F(ProxyTest, ProxyNotListening) {
  ASSERT_NO_FATAL_FAILURE(
      startProxiedDaemon({{"all_proxy", std::string("socks5://") + kDeadProxy}}));
  ASSERT_NO_FATAL_FAILURE(expectFatal("network Error : socks connect tcp " +
                                      std::string(kDeadProxy) + "->" + kBrokerEndpoint +
                                      ": dial tcp " + kDeadProxy + ": connection refused"));
}

TEST_F(ProxyTest, RoutesAroundTheProxy) {
  struct {
    const char* name;
    EnvChanges variables;
  } cases[] = {
      {"exempt by NO_PROXY",
       {{"all_proxy", std::string("socks5://") + kDeadProxy},
        {"NO_PROXY", std::string(" other.example, ") + OSTREL_BROKER_HOST_BUILT + ". "}}},
      {"exempt by no_proxy",
       {{"all_proxy", std::string("socks5://") + kDeadProxy},
        {"no_proxy", OSTREL_BROKER_HOST_BUILT}}},
      {"no scheme", {{"all_proxy", kDeadProxy}}},
      {"another scheme", {{"all_proxy", std::string("http://") + kDeadProxy}}},
      {"ALL_PROXY without all_proxy", {{"ALL_PROXY", std::string("socks5://") + kDeadProxy}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mosquitto_->restart().empty());
    ASSERT_NO_FATAL_FAILURE(startProxiedDaemon(c.variables));
    ASSERT_NO_FATAL_FAILURE(expectReport());
    daemon_.reset();
  }
}

}  // namespace
}  // namespace ostrel::testing
