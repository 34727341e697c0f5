// The daemon reaching its broker by a name with several addresses, some of which never answer
// (nftables drops every packet to them) or refuse: the real binary with its built-in broker
// name, which the namespace's own hosts file (/etc/netns/<name>/hosts, mounted over /etc/hosts
// by "ip netns exec") resolves to the addresses of each case. Also a resolver that never
// answers, for the threads it may cost.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/microsocks.h"
#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;
using SteadyClock = std::chrono::steady_clock;

const std::string kBroker = OSTREL_BROKER_HOST_BUILT;
// Local addresses of the namespace (on its loopback interface): the broker's, two that never
// answer, and one that refuses (nothing listens there). The IPv4 ones are all global and
// their own source addresses, so the resolver keeps them in the order of the hosts file.
constexpr char kWorking[] = "10.50.0.1";
constexpr char kBlackholeV6[] = "2001:db8::2";
constexpr char kBlackholeV4[] = "10.50.0.3";
constexpr char kRefusing[] = "10.50.0.4";
constexpr char kTable[] = "ostrel_blackholes";

double seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool isAddress(const std::string& host) {
  in6_addr scratch;
  return ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

class BrokerAddressesTest : public DaemonHostTest {
 protected:
  BrokerAddressesTest() : DaemonHostTest({.address = "10.66.0.2/24", .mosquitto = false}) {}

  void SetUp() override {
    if (isAddress(kBroker)) GTEST_SKIP() << "the broker host " << kBroker << " is no name";
    if (findProgram("nft").empty())
      GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    DaemonHostTest::SetUp();
    if (IsSkipped()) return;
    etc_ = "/etc/netns/" + ns().name();
    std::filesystem::create_directories(etc_);
    writeEtc("nsswitch.conf", "hosts: files dns\n");
    // Present before any program starts in the namespace, so that each sees it, and every
    // later change of it.
    writeEtc("hosts", "");
    for (const char* address : {kWorking, kBlackholeV4, kRefusing}) {
      ASSERT_TRUE(ns().ip({"address", "add", std::string(address) + "/32", "dev", "lo"}));
    }
    ASSERT_TRUE(
        ns().ip({"address", "add", std::string(kBlackholeV6) + "/128", "dev", "lo", "nodad"}));
    listen_ = kWorking;  // where the broker listens
    const std::string table = std::string("inet ") + kTable;
    const auto dropped = runCommand(ns().execCommand(
        {"nft", "add table " + table + "; add chain " + table +
                    " output { type filter hook output priority 0; }; add rule " + table +
                    " output ip6 daddr " + kBlackholeV6 + " counter drop; add rule " + table +
                    " output ip daddr " + kBlackholeV4 + " counter drop"}));
    ASSERT_TRUE(dropped.succeeded()) << dropped.output;
  }

  void TearDown() override {
    if (!etc_.empty()) std::filesystem::remove_all(etc_);
  }

  // Writes /etc/netns/<name>/<file> in place, so that a mount of it made earlier sees the change.
  void writeEtc(const std::string& file, const std::string& content) {
    std::ofstream out(etc_ + "/" + file, std::ios::trunc);
    out << content;
  }

  // The namespace's hosts file, and the order in which the resolver there gives `name`'s
  // addresses: it must be the order written, blackholes first.
  void resolveTo(const std::vector<std::pair<std::string, std::string>>& entries,
                 const std::string& name, const std::vector<std::string>& expected) {
    std::string hosts;
    for (const auto& [address, host] : entries) hosts += address + " " + host + "\n";
    writeEtc("hosts", hosts);
    const auto all = runCommand(ns().execCommand({"getent", "ahosts", name}));
    std::vector<std::string> order;
    std::istringstream lines(all.output);
    for (std::string line; std::getline(lines, line);) {
      const std::string address = line.substr(0, line.find(' '));
      if (line.find("STREAM") != std::string::npos) order.push_back(address);
    }
    ASSERT_EQ(order, expected) << "the resolver's order in the namespace:\n" << all.output;
  }

  // Packets dropped on the way to a blackhole so far.
  std::uint64_t droppedPackets(const std::string& address) {
    const auto listed = runCommand(ns().execCommand({"nft", "list", "table", "inet", kTable}));
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(address) == std::string::npos) continue;
      const auto at = line.find("packets ");
      if (at != std::string::npos) return std::stoull(line.substr(at + 8));
    }
    return 0;
  }

  // A name server on 127.0.0.53 that takes queries and never answers, and the namespace's
  // resolver asking it alone: each lookup of a name not in the hosts file takes 40 s, longer
  // than the dial time-out.
  void startSilentNameServer(UniqueFd& nameServer) {
    const std::string entered = ns().runInside([&] {
      nameServer = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      ::inet_pton(AF_INET, "127.0.0.53", &address.sin_addr);
      if (::bind(nameServer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        nameServer = UniqueFd();
      }
    });
    ASSERT_EQ(entered, "");
    ASSERT_TRUE(nameServer.valid()) << "no name server on 127.0.0.53:53";
    writeEtc("resolv.conf", "nameserver 127.0.0.53\noptions timeout:20 attempts:2\n");
  }

  // The time from the daemon's start to its first report reaching the broker.
  std::optional<double> timeToFirstReport(const EnvChanges& extra = {}) {
    const auto start = SteadyClock::now();
    startDaemon("addresses", extra);
    const auto published = daemon_->waitForLine(Stream::kStderr, "Published IP address: ", 40s);
    if (!published) return std::nullopt;
    return seconds(published->at - start);
  }

  std::string etc_;
};

// The first address never answers; the next one, the other family's or the same family's,
// is tried 250 ms later and wins.
TEST_F(BrokerAddressesTest, ABlackholedFirstAddressIsPassedForTheNext) {
  struct Case {
    const char* name;
    const char* blackhole;
  } cases[] = {{"IPv6 then IPv4", kBlackholeV6}, {"IPv4 then IPv4", kBlackholeV4}};
  ASSERT_NO_FATAL_FAILURE(startMosquitto());
  if (IsSkipped()) return;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
        resolveTo({{c.blackhole, kBroker}, {listen_, kBroker}}, kBroker, {c.blackhole, listen_}));
    const auto took = timeToFirstReport();
    ASSERT_TRUE(took) << daemonLog();
    std::cout << c.name << ": first report " << *took << " s after the start\n";
    EXPECT_LT(*took, 15.0);  // far below a dial time-out of 30 s
    EXPECT_GT(droppedPackets(c.blackhole), 0u) << "the blackholed address was never tried";
    daemon_->signal(SIGKILL);
    daemon_->waitExit(5s);
  }
}

// The proxy's host is opened the same way: its first address never answers.
TEST_F(BrokerAddressesTest, AProxyHostWhoseFirstAddressIsBlackholed) {
  if (auto reason = microsocksUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_NO_FATAL_FAILURE(startMosquitto());
  if (IsSkipped()) return;
  auto proxy = Microsocks::start(ns(), {});
  ASSERT_TRUE(proxy) << proxy.error();
  ASSERT_NO_FATAL_FAILURE(
      resolveTo({{kBlackholeV6, "socks.test"}, {"127.0.0.1", "socks.test"}, {listen_, kBroker}},
                "socks.test", {kBlackholeV6, "127.0.0.1"}));
  const auto took = timeToFirstReport({{"all_proxy", "socks5://socks.test:1080"}});
  ASSERT_TRUE(took) << daemonLog();
  std::cout << "proxy host IPv6 then IPv4: first report " << *took << " s after the start\n";
  EXPECT_LT(*took, 15.0);  // far below a dial time-out of 30 s
  EXPECT_GT(droppedPackets(kBlackholeV6), 0u) << "the blackholed address was never tried";
}

TEST_F(BrokerAddressesTest, ARefusingFirstAddressMovesOnAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startMosquitto());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(
      resolveTo({{kRefusing, kBroker}, {listen_, kBroker}}, kBroker, {kRefusing, listen_}));
  const auto took = timeToFirstReport();
  ASSERT_TRUE(took) << daemonLog();
  std::cout << "refused then working: first report " << *took << " s after the start\n";
  EXPECT_LT(*took, 15.0);  // far below a dial time-out of 30 s
}

// Nothing answers: the dial time-out ends the first connection, with today's text.
TEST_F(BrokerAddressesTest, SlowEveryAddressBlackholedEndsAtTheDialTimeout) {
  ASSERT_NO_FATAL_FAILURE(resolveTo({{kBlackholeV6, kBroker}, {kBlackholeV4, kBroker}}, kBroker,
                                    {kBlackholeV6, kBlackholeV4}));
  const auto start = SteadyClock::now();
  startDaemon("addresses");
  std::string line;
  ASSERT_NO_FATAL_FAILURE(awaitFatalExit(60s, line));
  const double took = seconds(SteadyClock::now() - start);
  std::cout << "every address blackholed: fatal line " << took << " s after the start\n";
  EXPECT_TRUE(line.ends_with(" Error connecting to MQTT broker: network Error : dial tcp " +
                             kBroker + ":1883: i/o timeout"))
      << line;
  EXPECT_GE(took, 29.9);
  EXPECT_LT(took, 45.0);  // one dial time-out, not two
  EXPECT_GT(droppedPackets(kBlackholeV6), 0u);
  EXPECT_GT(droppedPackets(kBlackholeV4), 0u);
}

// The first connection fails at the dial time-out while the lookup of the broker's name is
// still in flight: the fatal line is followed by the exit at once, not when the lookup ends.
TEST_F(BrokerAddressesTest, SlowTheFatalExitDoesNotWaitForALookupInFlight) {
  UniqueFd nameServer;
  ASSERT_NO_FATAL_FAILURE(startSilentNameServer(nameServer));
  const auto start = SteadyClock::now();
  startDaemon("addresses");
  const auto fatal =
      daemon_->waitForLine(Stream::kStderr, "Error connecting to MQTT broker: ", 60s);
  ASSERT_TRUE(fatal) << daemonLog();
  const auto status = daemon_->waitExit(60000ms);
  const auto exited = SteadyClock::now();
  ASSERT_TRUE(status) << daemonLog();
  std::cout << "lookup never answered: fatal line " << seconds(fatal->at - start)
            << " s after the start, exit " << seconds(exited - fatal->at) << " s after it\n";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_TRUE(fatal->text.ends_with(" Error connecting to MQTT broker: network Error : dial tcp " +
                                    kBroker + ":1883: i/o timeout"))
      << fatal->text;
  EXPECT_LT(exited - fatal->at, 15s);  // the lookup would end 40 s after its start
  std::array<char, 512> query;
  EXPECT_GT(::recv(nameServer.get(), query.data(), query.size(), MSG_DONTWAIT), 0)
      << "nothing was looked up";
}

int threadsOf(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

// A name server that takes queries and never answers, and a broker name that only it could
// resolve: every open of the reconnection times out in its lookup. The lookup in flight is
// taken over by the next open rather than joined by another one.
TEST_F(BrokerAddressesTest, SlowAResolverThatNeverAnswersCostsOneThread) {
  ASSERT_NO_FATAL_FAILURE(startMosquitto());
  if (IsSkipped()) return;
  UniqueFd nameServer;
  ASSERT_NO_FATAL_FAILURE(startSilentNameServer(nameServer));
  ASSERT_NO_FATAL_FAILURE(resolveTo({{listen_, kBroker}}, kBroker, {listen_}));
  ASSERT_TRUE(timeToFirstReport()) << daemonLog();
  const int connected = threadsOf(daemon_->pid());

  writeEtc("hosts", "");
  ASSERT_TRUE(mosquitto_->process().signal(SIGKILL));
  // The lost connection's threads end first.
  for (const auto limit = SteadyClock::now() + 10s;
       threadsOf(daemon_->pid()) >= connected && SteadyClock::now() < limit;) {
    std::this_thread::sleep_for(100ms);
  }
  std::vector<int> samples;
  // Opens at about 0, 31, 42 and 73 s: two of them take over a lookup in flight.
  const auto until = SteadyClock::now() + 80s;
  while (SteadyClock::now() < until && !daemon_->exited()) {
    samples.push_back(threadsOf(daemon_->pid()));
    std::this_thread::sleep_for(2s);
  }
  std::string shown;
  for (int sample : samples) shown += std::to_string(sample) + " ";
  // The queries the lookups sent: each lookup asks for both families, twice.
  int queries = 0;
  std::array<char, 512> query;
  while (::recv(nameServer.get(), query.data(), query.size(), MSG_DONTWAIT) > 0) ++queries;
  std::cout << "threads while connected " << connected
            << "; every 2 s while reconnecting: " << shown << "; queries to the name server "
            << queries << "\n";
  EXPECT_GT(queries, 0) << "nothing was looked up";
  ASSERT_FALSE(daemon_->exited()) << daemonLog();
  ASSERT_FALSE(samples.empty());
  // The report cycle, the repair's worker and the one lookup in flight.
  int bound = 3;
#if defined(__SANITIZE_THREAD__)
  ++bound;  // ThreadSanitizer's own background thread
#endif
  EXPECT_LE(*std::max_element(samples.begin(), samples.end()), bound) << shown;
}

}  // namespace
}  // namespace ostrel::testing
