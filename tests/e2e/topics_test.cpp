// The topics a fleet sets once, as its operator meets them: the real binary with real brokers
// (mosquitto and aedes), one environment with %h templates for two hosts, each on its own topics
// and announced to Home Assistant (the configs read back by a real JSON parser); and a retired
// host's goodbye, ostrel --forget, after which a retained-only subscription to every topic the
// host wrote gets nothing, and no "offline" appeared; the ACL doc/home-assistant.md gives for a
// fleet allows every topic a host writes.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/json_reader.h"
#include "support/netns.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Stream = Process::Stream;

// One file for the whole fleet.
const EnvChanges kFleetEnvironment{{"OSTREL_TOPIC", "devices/%h/ip"},
                                   {"OSTREL_STATUS_TOPIC", "devices/%h/status"},
                                   {"OSTREL_HA_DISCOVERY", "homeassistant"}};

// The host 10.77.0.2, with a mosquitto of the fixture's (anonymous) or of the test's own.
class TopicsFixture : public DaemonHostTest {
 protected:
  explicit TopicsFixture(bool mosquitto)
      : DaemonHostTest({.address = "10.77.0.2/24", .mosquitto = mosquitto}) {}

  // Every retained message under `filters` as mosquitto_sub -v prints them, one a line; it
  // ends at the first message that is not retained, or after 2 s without one. `login`: the
  // user name and password options, when the broker asks for them.
  std::vector<std::string> retainedUnder(const std::vector<std::string>& filters,
                                         const std::vector<std::string>& login = {}) {
    std::vector<std::string> argv{"mosquitto_sub",   "-h", listen_, "-v",
                                  "--retained-only", "-W", "2"};
    argv.insert(argv.end(), login.begin(), login.end());
    for (const std::string& filter : filters) argv.insert(argv.end(), {"-t", filter});
    auto sub = Process::start(argv, {}, &ns());
    EXPECT_TRUE(sub) << sub.error();
    if (!sub) return {};
    EXPECT_TRUE((*sub)->waitExit(15s));
    (*sub)->waitForEnd(Stream::kStdout, 5s);
    std::vector<std::string> out;
    for (const auto& line : (*sub)->lines(Stream::kStdout)) out.push_back(line.text);
    return out;
  }

  // `ostrel --forget` with the fleet's environment for `hostname`, run to its end.
  std::unique_ptr<Process> forget(const std::string& hostname, const EnvChanges& extra) {
    auto run =
        Process::start({OSTREL_BINARY, "--forget"}, daemonEnvironment(hostname, extra), &ns());
    EXPECT_TRUE(run) << run.error();
    if (!run) return nullptr;
    EXPECT_TRUE((*run)->waitExit(30s));
    (*run)->waitForEnd(Stream::kStderr, 5s);
    return std::move(*run);
  }
};

class TopicsTest : public TopicsFixture {
 protected:
  TopicsTest() : TopicsFixture(true) {}
};

// The same on each real broker.
class TopicsBrokerTest : public TopicsFixture, public ::testing::WithParamInterface<BrokerKind> {
 protected:
  TopicsBrokerTest() : TopicsFixture(false) {}
};

TEST_P(TopicsBrokerTest, OneEnvironmentServesTwoHostsEachOnItsOwnTopics) {
  if (auto reason = jsonReaderUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_NO_FATAL_FAILURE(startBroker(GetParam()));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi-a", kFleetEnvironment));
  auto second =
      Process::start({OSTREL_BINARY}, daemonEnvironment("pi-b", kFleetEnvironment), &ns());
  ASSERT_TRUE(second) << second.error();
  for (Process* daemon : {daemon_.get(), second->get()}) {
    ASSERT_TRUE(daemon->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 15s))
        << daemon->text(Stream::kStderr);
  }

  for (const std::string host : {"pi-a", "pi-b"}) {
    SCOPED_TRACE(host);
    const std::string node = "ostrel-" + host;
    const std::string config = "homeassistant/sensor/" + node + "/ip/config";
    const auto retained =
        retainedUnder({"devices/" + host + "/#", "homeassistant/sensor/" + node + "/#"});
    ASSERT_EQ(retained.size(), 3u) << ::testing::PrintToString(retained);
    std::map<std::string, std::string> byTopic;
    for (const std::string& line : retained) {
      byTopic[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    EXPECT_EQ(byTopic["devices/" + host + "/ip"], "10.77.0.2");
    EXPECT_EQ(byTopic["devices/" + host + "/status"], "online");

    const auto fields = readJsonObject(byTopic[config]);
    ASSERT_TRUE(fields) << fields.error();
    const std::map<std::string, std::string> expected{
        {"name", "\"IPv4 address\""},
        {"unique_id", "\"" + node + "_ip\""},
        {"object_id", "\"" + node + "_ip\""},
        {"state_topic", "\"devices/" + host + "/ip\""},
        {"availability_topic", "\"devices/" + host + "/status\""},
        {"payload_available", "\"online\""},
        {"payload_not_available", "\"offline\""},
        {"device.identifiers[0]", "\"" + node + "\""},
        {"device.name", "\"" + host + "\""},
        {"device.model", "\"ostrel\""},
        {"device.sw_version", "\"" OSTREL_VERSION_BUILT "\""},
        {"entity_category", "\"diagnostic\""},
        {"icon", "\"mdi:ip-network\""},
    };
    EXPECT_EQ(*fields, expected);
  }
  // Nothing on the topic the report had before the templates.
  EXPECT_TRUE(retainedUnder({"host/#"}).empty());
}

TEST_P(TopicsBrokerTest, ForgetLeavesNothingRetainedAndNoOffline) {
  ASSERT_NO_FATAL_FAILURE(startBroker(GetParam()));
  if (IsSkipped()) return;
  EnvChanges env = kFleetEnvironment;
  env.push_back({"OSTREL_IPV6_TOPIC", "devices/%h/ipv6"});
  const std::vector<std::string> hostTopics{"devices/pi/#", "homeassistant/sensor/ostrel-pi/#"};
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 15s))
      << daemonLog();
  // Stopped as systemd stops it: the broker publishes the will.
  ASSERT_TRUE(daemon_->signal(SIGTERM));
  ASSERT_TRUE(daemon_->waitExit(10s));
  const auto left = retainedUnder(hostTopics);
  EXPECT_EQ(left.size(), 4u) << ::testing::PrintToString(left);
  auto offline = readRetained(ns(), "devices/pi/status", listen_);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(*offline, "devices/pi/status offline");

  // A dashboard that watches the host while it is forgotten: live messages only (-R), once a
  // probe has shown its subscriptions are in place.
  auto watch = Process::start({"mosquitto_sub", "-h", listen_, "-v", "-R", "-t", hostTopics[0],
                               "-t", hostTopics[1], "-t", "probe"},
                              {}, &ns());
  ASSERT_TRUE(watch) << watch.error();
  const auto probed = [&] {
    const auto pub =
        runCommand(ns().execCommand({"mosquitto_pub", "-h", listen_, "-t", "probe", "-m", "here"}));
    return pub.succeeded() && (*watch)->waitForLine(Stream::kStdout, "probe here", 500ms);
  };
  bool subscribed = false;
  for (int i = 0; i < 20 && !subscribed; ++i) subscribed = probed();
  ASSERT_TRUE(subscribed) << (*watch)->text(Stream::kStdout);

  // The brokers in turn, as the daemon's first connection: the first refuses.
  EnvChanges forgetEnv = env;
  forgetEnv.push_back({"OSTREL_BROKER", "tcp://" + listen_ + ":1884,tcp://" + listen_ + ":1883"});
  auto run = forget("pi", forgetEnv);
  ASSERT_TRUE(run);
  const auto status = run->waitExit(0ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run->text(Stream::kStderr);
  const std::vector<std::string> cleared{"devices/pi/ip", "devices/pi/status", "devices/pi/ipv6",
                                         "homeassistant/sensor/ostrel-pi/ip/config",
                                         "homeassistant/sensor/ostrel-pi/ipv6/config"};
  const auto lines = run->lines(Stream::kStderr);
  ASSERT_EQ(lines.size(), cleared.size()) << run->text(Stream::kStderr);
  for (std::size_t i = 0; i < cleared.size(); ++i) {
    const auto split = splitLogLine(lines[i].text);
    ASSERT_TRUE(split) << lines[i].text;
    EXPECT_EQ(split->message, "Cleared retained topic " + cleared[i]);
  }

  EXPECT_TRUE(retainedUnder(hostTopics).empty());
  // The watcher saw the clears, and no "offline": --forget has no will, and says goodbye.
  ASSERT_TRUE((*watch)->waitForLine(Stream::kStdout, "ipv6/config", 10s));
  for (const auto& line : (*watch)->lines(Stream::kStdout)) {
    EXPECT_EQ(line.text.find("offline"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("online"), std::string::npos) << line.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Brokers, TopicsBrokerTest,
                         ::testing::Values(BrokerKind::kMosquitto, BrokerKind::kAedes),
                         [](const auto& info) { return std::string(brokerName(info.param)); });

TEST_F(TopicsTest, ForgetFailsAsAFirstConnection) {
  // A broker that refuses the host: the fatal line, status 1, and nothing cleared.
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", kFleetEnvironment));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 15s));
  ASSERT_TRUE(daemon_->signal(SIGKILL));
  ASSERT_TRUE(daemon_->waitExit(10s));
  auto run = forget("pi", {{"OSTREL_TOPIC", "devices/%h/ip"},
                           {"OSTREL_STATUS_TOPIC", "devices/%h/status"},
                           {"OSTREL_HA_DISCOVERY", "homeassistant"},
                           {"OSTREL_BROKER", "tcp://" + listen_ + ":1884"}});
  ASSERT_TRUE(run);
  const auto status = run->waitExit(0ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  const auto lines = run->lines(Stream::kStderr);
  ASSERT_EQ(lines.size(), 1u) << run->text(Stream::kStderr);
  const auto split = splitLogLine(lines[0].text);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->message, "Error connecting to MQTT broker: network Error : dial tcp " + listen_ +
                                ":1884: connection refused");
  EXPECT_EQ(retainedUnder({"devices/pi/#", "homeassistant/#"}).size(), 3u);
}

// A mosquitto that admits the board by its password alone, with the ACL doc/home-assistant.md gives
// for a fleet (and reading for everyone, for the test's subscriptions): a broker that denied one of
// the host's topics would drop that PUBLISH without a word.
class TopicsAclTest : public TopicsFixture {
 protected:
  TopicsAclTest() : TopicsFixture(false) {}
};

TEST_F(TopicsAclTest, TheReadmesAclAllowsEveryTopicAHostWrites) {
  if (auto reason = mosquittoUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  const std::string acl =
      "pattern write devices/%u/#\n"
      "pattern write homeassistant/sensor/ostrel-%u/#\n"
      "pattern read #\n";
  auto broker = Mosquitto::start(ns(), listen_, MosquittoUser{"pi", "Pi-7f3a", "", acl});
  ASSERT_TRUE(broker) << broker.error();
  mosquitto_ = std::move(*broker);
  EnvChanges env = kFleetEnvironment;
  env.insert(env.end(), {{"OSTREL_IPV6_TOPIC", "devices/%h/ipv6"},
                         {"OSTREL_USERNAME", "pi"},
                         {"OSTREL_PASSWORD", "Pi-7f3a"}});
  ASSERT_NO_FATAL_FAILURE(startDaemon("pi", env));
  ASSERT_TRUE(daemon_->waitForLine(Stream::kStderr, "Published IP address: 10.77.0.2", 15s))
      << daemonLog();
  const std::pair<std::string, std::string> login{"pi", "Pi-7f3a"};
  for (const std::string topic :
       {"devices/pi/ip", "devices/pi/status", "homeassistant/sensor/ostrel-pi/ip/config",
        "homeassistant/sensor/ostrel-pi/ipv6/config"}) {
    const auto retained = readRetained(ns(), topic, listen_, login);
    EXPECT_TRUE(retained) << retained.error();
  }
  ASSERT_TRUE(daemon_->signal(SIGTERM));
  ASSERT_TRUE(daemon_->waitExit(10s));
  auto run = forget("pi", env);
  ASSERT_TRUE(run);
  const auto status = run->waitExit(0ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run->text(Stream::kStderr);
  // A topic the ACL denied would have kept its message: none is left.
  EXPECT_TRUE(retainedUnder({"#"}, {"-u", "pi", "-P", "Pi-7f3a"}).empty());
}

}  // namespace
}  // namespace ostrel::testing
