// The daemon reaching its broker through a real SOCKS5 proxy named in the environment: the
// real binary, a real mosquitto and a real microsocks in a network namespace of the test's own.

#include <signal.h>
#include <sys/wait.h>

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
class ProxyTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    if (auto reason = mosquittoUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (auto reason = microsocksUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto listen = loopbackListenAddress(OSTREL_BROKER_HOST_BUILT);
    if (!listen) GTEST_SKIP() << listen.error();
    listen_ = *listen;
    ASSERT_TRUE(ns().addVethPair("eth0", "peer0"));
    ASSERT_TRUE(ns().addAddress("eth0", "10.77.0.2/24"));
    ASSERT_TRUE(ns().setLink("eth0", true));
    ASSERT_TRUE(ns().setLink("peer0", true));
    auto broker = Mosquitto::start(ns(), listen_);
    ASSERT_TRUE(broker) << broker.error();
    broker_ = std::move(*broker);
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

  void startDaemon(const EnvChanges& proxyVariables) {
    auto daemon =
        Process::start({OSTREL_BINARY}, daemonEnvironment("proxytest", proxyVariables), &ns());
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
  }

  // The daemon's first report reached the broker and stays retained there.
  void expectReport() {
    const auto retained = readRetained(ns(), "host/proxytest", listen_);
    ASSERT_TRUE(retained) << retained.error() << "\ndaemon stderr:\n"
                          << daemon_->text(Stream::kStderr);
    EXPECT_EQ(*retained, "host/proxytest 10.77.0.2");
    EXPECT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 10s));
  }

  // Whether the broker saw a connection from the proxy's relay address.
  bool brokerSawRelayedConnection() {
    return broker_->process()
        .waitForLine(Stream::kStderr, std::string("New connection from ") + kRelayAddress, 5s)
        .has_value();
  }

  // The daemon ended with exit status 1 after one fatal line ending with `message`.
  void expectFatal(const std::string& message) {
    const auto status = daemon_->waitExit(60s);
    ASSERT_TRUE(status) << "still running; stderr:\n" << daemon_->text(Stream::kStderr);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    ASSERT_TRUE(daemon_->waitForEnd(Stream::kStderr, 5s));
    const auto lines = daemon_->lines(Stream::kStderr);
    ASSERT_EQ(lines.size(), 1u) << daemon_->text(Stream::kStderr);
    EXPECT_TRUE(lines[0].text.ends_with(" Error connecting to MQTT broker: " + message))
        << lines[0].text;
  }

  std::string listen_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<Microsocks> proxy_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(ProxyTest, ReportGoesThroughTheProxyWithUserAndPassword) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"all_proxy", "socks5://user:secret@127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectReport());
  EXPECT_TRUE(brokerSawRelayedConnection()) << broker_->process().text(Stream::kStderr);
  EXPECT_EQ(daemon_->text(Stream::kStderr).find("secret"), std::string::npos);
}

TEST_F(ProxyTest, WrongPasswordEndsTheDaemonWithoutShowingIt) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"all_proxy", "socks5://user:wrongsecret@127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectFatal("network Error : socks connect tcp 127.0.0.1:1080->" +
                                      kBrokerEndpoint +
                                      ": username/password authentication failed"));
  EXPECT_EQ(daemon_->text(Stream::kStderr).find("secret"), std::string::npos);
  EXPECT_EQ(daemon_->text(Stream::kStdout), "");
}

TEST_F(ProxyTest, NoCredentialsForAProxyThatWantsThem) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"all_proxy", "socks5://127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectFatal("network Error : socks connect tcp 127.0.0.1:1080->" +
                                      kBrokerEndpoint + ": no acceptable authentication methods"));
}

TEST_F(ProxyTest, OpenProxyWithAndWithoutOfferedCredentials) {
  ASSERT_NO_FATAL_FAILURE(startProxy(false));
  for (const char* url : {"socks5h://127.0.0.1:1080", "socks5://user:secret@127.0.0.1"}) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(broker_->restart().empty());  // no retained report left from the last run
    ASSERT_NO_FATAL_FAILURE(startDaemon({{"all_proxy", url}}));
    ASSERT_NO_FATAL_FAILURE(expectReport());
    EXPECT_TRUE(brokerSawRelayedConnection()) << broker_->process().text(Stream::kStderr);
    daemon_.reset();
  }
}

TEST_F(ProxyTest, UpperCaseProxyUrlWinsWhileLowerCaseIsSet) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"all_proxy", "socks5://user:wrongsecret@127.0.0.1:1080"},
                                       {"ALL_PROXY", "socks5://user:secret@127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectReport());
  EXPECT_TRUE(brokerSawRelayedConnection()) << broker_->process().text(Stream::kStderr);
}

TEST_F(ProxyTest, ProxyThatCannotReachTheBroker) {
  ASSERT_NO_FATAL_FAILURE(startProxy(true));
  ASSERT_TRUE(broker_->process().signal(SIGKILL));
  ASSERT_TRUE(broker_->process().waitExit(10s));
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"all_proxy", "socks5://user:secret@127.0.0.1:1080"}}));
  ASSERT_NO_FATAL_FAILURE(expectFatal("network Error : socks connect tcp 127.0.0.1:1080->" +
                                      kBrokerEndpoint + ": unknown error connection refused"));
  EXPECT_EQ(daemon_->text(Stream::kStderr).find("secret"), std::string::npos);
}

TEST_F(ProxyTest, ProxyNotListening) {
  ASSERT_NO_FATAL_FAILURE(startDaemon({{"all_proxy", std::string("socks5://") + kDeadProxy}}));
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
    ASSERT_TRUE(broker_->restart().empty());
    ASSERT_NO_FATAL_FAILURE(startDaemon(c.variables));
    ASSERT_NO_FATAL_FAILURE(expectReport());
    daemon_.reset();
  }
}

}  // namespace
}  // namespace ostrel::testing
