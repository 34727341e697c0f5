// The status topic and the observer of the session, against fake brokers with short settings:
// the will in every CONNECT, "online" and then the announcements as the first publications of
// every connection however publishers race them, and the losses, failed tries and reconnections as
// the observer hears them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/broker_list.h"
#include "session/broker_session.h"
#include "support/fake_broker.h"
#include "support/short_settings.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::FakeConnection;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

const Bytes kOnline = [] {
  Bytes out{0x31, 2 + 14 + 6, 0x00, 14};
  for (const Bytes& part : {bytesOf("host/pi/status"), bytesOf("online")}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}();

// The CONNECT of shortSettings with the will "offline" on host/pi/status: keep-alive 2 s.
const Bytes kConnectWithWill = [] {
  Bytes out{0x10, 55, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x2e, 0x00, 2, 0x00, 18};
  for (const Bytes& part : {bytesOf("ostrel-host-client"), Bytes{0x00, 14},
                            bytesOf("host/pi/status"), Bytes{0x00, 7}, bytesOf("offline")}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}();

SessionConfig statusSettings(const FakeBroker& broker) {
  SessionConfig settings = testing::shortSettings(broker.url());
  settings.statusTopic = "host/pi/status";
  return settings;
}

// The packets of each connection, in order.
std::vector<std::vector<Bytes>> byConnection(const FakeBroker& broker) {
  std::vector<std::vector<Bytes>> out;
  for (const auto& record : broker.packets()) {
    if (out.size() <= record.connection) out.resize(record.connection + 1);
    out[record.connection].push_back(record.bytes);
  }
  return out;
}

// Accepts; on each of the first `drops` connections closes it once `packets` packets have come
// after the CONNECT; serves the later ones.
FakeBroker::Handler acceptThenDrop(std::size_t drops, std::size_t packets) {
  return [drops, packets](FakeConnection& c) {
    if (!c.readPacket(10s) || !c.send(testing::connackBytes(0))) return;
    for (std::size_t n = 0; c.index() >= drops || n < packets; ++n) {
      auto packet = c.readPacket(c.index() >= drops ? testing::kForever : 10s);
      if (!packet) return;
      if (((*packet)[0] >> 4) == 12 && !c.send(testing::kPingrespBytes)) return;
    }
  };
}

// A report publisher that never pauses for long: its publications wait for every new
// connection, so they race the session's own "online".
class Publisher {
 public:
  explicit Publisher(BrokerSession& session)
      : thread_([this, &session] {
          while (!stop_.load()) {
            session.publish("host/pi", 0, true, "10.0.0.2")->wait();
            std::this_thread::sleep_for(1ms);  // a publish refused at once returns at once
          }
        }) {}
  ~Publisher() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(StatusTopic, EveryConnectionCarriesTheWillAndPublishesOnlineFirst) {
  // Three connections: the first two closed by the broker after five packets.
  FakeBroker broker(acceptThenDrop(2, 5));
  BrokerSession session(statusSettings(broker));
  Publisher publisher(session);
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_EQ(done->error().text(), "");
  ASSERT_TRUE(broker.waitForConnections(3, 20s));
  ASSERT_TRUE(broker.waitForPacketCount(broker.packets().size() + 3, 10s));

  const auto connections = byConnection(broker);
  ASSERT_GE(connections.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_GE(connections[i].size(), 2u) << "connection " << i;
    EXPECT_EQ(connections[i][0], kConnectWithWill) << "connection " << i;
    EXPECT_EQ(connections[i][1], kOnline) << "connection " << i;
    // "online" once per connection; every other publication is a report.
    for (std::size_t p = 2; p < connections[i].size(); ++p) {
      EXPECT_NE(connections[i][p], kOnline) << "connection " << i << " packet " << p;
    }
  }
}

// A retained QoS 0 PUBLISH of `payload` on `topic`, as the broker reads it.
Bytes retainedPublish(std::string_view topic, std::string_view payload) {
  const std::size_t remaining = 2 + topic.size() + payload.size();
  Bytes out{0x31, static_cast<std::uint8_t>(remaining), 0x00,
            static_cast<std::uint8_t>(topic.size())};
  out.insert(out.end(), topic.begin(), topic.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(StatusTopic, AnnouncementsFollowOnlineOnEveryConnectionBeforeAnyReport) {
  FakeBroker broker(acceptThenDrop(2, 6));
  SessionConfig settings = statusSettings(broker);
  settings.announcements = {{.topic = "ha/sensor/ostrel-pi/ip/config", .payload = "{\"a\":1}"},
                            {.topic = "ha/sensor/ostrel-pi/ipv6/config", .payload = "{}"}};
  BrokerSession session(settings);
  Publisher publisher(session);
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_EQ(done->error().text(), "");
  ASSERT_TRUE(broker.waitForConnections(3, 20s));
  ASSERT_TRUE(broker.waitForPacketCount(broker.packets().size() + 4, 10s));

  const Bytes first = retainedPublish("ha/sensor/ostrel-pi/ip/config", "{\"a\":1}");
  const Bytes second = retainedPublish("ha/sensor/ostrel-pi/ipv6/config", "{}");
  const auto connections = byConnection(broker);
  ASSERT_GE(connections.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_GE(connections[i].size(), 4u) << "connection " << i;
    EXPECT_EQ(connections[i][0], kConnectWithWill) << "connection " << i;
    EXPECT_EQ(connections[i][1], kOnline) << "connection " << i;
    EXPECT_EQ(connections[i][2], first) << "connection " << i;
    EXPECT_EQ(connections[i][3], second) << "connection " << i;
    for (std::size_t p = 4; p < connections[i].size(); ++p) {
      EXPECT_EQ(connections[i][p], retainedPublish("host/pi", "10.0.0.2"))
          << "connection " << i << " packet " << p;
    }
  }
}

TEST(StatusTopic, WithoutItTheConnectHasNoWillAndNothingPrecedesTheReports) {
  FakeBroker broker(acceptThenDrop(0, 0));
  BrokerSession session(testing::shortSettings(broker.url()));
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_EQ(done->error().text(), "");
  ASSERT_EQ(session.publish("host/pi", 0, true, "10.0.0.2")->error().text(), "");
  ASSERT_TRUE(broker.waitForPacketCount(2, 5s));
  const auto packets = byConnection(broker).at(0);
  EXPECT_EQ(packets.at(0)[9], 0x02) << "connect flags";
  EXPECT_EQ(packets.at(0).size(), 32u);
  EXPECT_EQ(packets.at(1)[0], 0x31);
  EXPECT_EQ(Bytes(packets.at(1).end() - 8, packets.at(1).end()), bytesOf("10.0.0.2"));
}

// What the observer heard, in order.
class Heard {
 public:
  struct Event {
    std::string what;  // "lost", "tryFailed", "connected"
    std::string text;  // the cause, or the broker
    Clock::time_point at;
    Clock::time_point nextTry;
  };

  SessionObserver observer() {
    return {
        .lost = [this](const Error& cause,
                       Clock::time_point next) { add("lost", cause.text(), next); },
        .tryFailed = [this](const Error& cause,
                            Clock::time_point next) { add("tryFailed", cause.text(), next); },
        .connected = [this](const Url& broker, bool) { add("connected", brokerText(broker), {}); }};
  }

  bool waitForCount(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string what, std::string text, Clock::time_point next) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::move(what), std::move(text), Clock::now(), next});
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The first connection's broker stops answering pings; the next two refuse the client (the
// protocol level is locked: one CONNECT a try); the fourth serves.
TEST(SessionObserver, HearsTheLossEachFailedTryAndTheReconnection) {
  FakeBroker broker([](FakeConnection& c) {
    if (!c.readPacket(10s)) return;
    if (c.index() == 0) {
      c.send(testing::connackBytes(0));
      while (c.readPacket(10s)) {
      }
      return;
    }
    if (c.index() < 3) {
      c.send(testing::connackBytes(5));
      c.waitClosedByPeer(10s);
      return;
    }
    c.send(testing::connackBytes(0));
    while (auto packet = c.readPacket(testing::kForever)) {
      if (((*packet)[0] >> 4) == 12 && !c.send(testing::kPingrespBytes)) return;
    }
  });
  SessionConfig settings = testing::shortSettings(broker.url());
  Heard heard;
  settings.observer = heard.observer();
  BrokerSession session(settings);
  auto done = session.connect();
  ASSERT_TRUE(done->waitFor(10s));
  ASSERT_EQ(done->error().text(), "");
  // connected, lost, two failed tries, connected again: within the
  // keep-alive (2 s), the ping time-out (1 s) and the pauses (up to 1 s, then 2 s).
  ASSERT_TRUE(heard.waitForCount(5, 30s));
  EXPECT_FALSE(heard.waitForCount(6, 500ms));

  const auto events = heard.events();
  ASSERT_EQ(events.size(), 5u);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(broker.port());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"connected", url},
      {"lost", "pingresp not received, disconnecting"},
      {"tryFailed", "not Authorized"},
      {"tryFailed", "not Authorized"},
      {"connected", url}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].what, expected[i].first) << i;
    EXPECT_EQ(events[i].text, expected[i].second) << i;
  }
  // Each next try is announced before it is made, and made no sooner.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(events[i + 1].at, events[i].nextTry) << i;
    EXPECT_LE(events[i].nextTry - events[i].at, 10min) << i;
  }
  EXPECT_EQ(broker.connectionCount(), 4u);
}

// A session ended by its owner tells nothing: its end is no loss.
TEST(SessionObserver, StopIsNoLoss) {
  FakeBroker broker(testing::acceptAndServe());
  SessionConfig settings = testing::shortSettings(broker.url());
  Heard heard;
  settings.observer = heard.observer();
  {
    BrokerSession session(settings);
    auto done = session.connect();
    ASSERT_TRUE(done->waitFor(10s));
    ASSERT_EQ(done->error().text(), "");
    session.stop();
  }
  const auto events = heard.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].what, "connected");
}

}  // namespace
}  // namespace ostrel
